#include "setup_ui/status_view.hpp"

#include <algorithm>

#include "build_settings.hpp"
#include "setup_ui/stage_labels.hpp"
#include "setup_ui/stage_mapping.hpp"

namespace tarvo {

namespace {

constexpr std::size_t detailHistoryLines = 7;

std::string withVersion(std::string_view text) {
  return std::string(text) + " (v" TARVO_AGENT_VERSION ")";
}

bool ready(const setupPublicStatus& status) {
  return status.Phase == setupPhaseReady;
}

bool failed(const setupPublicStatus& status) {
  return status.Phase == setupPhaseError;
}

}  // namespace

std::vector<setupChecklistRow> setupChecklistRows(const setupPublicStatus& status,
                                                  const setupLanguage& language) {
  std::vector<setupChecklistRow> rows;
  for (std::int64_t i = 1; i <= 9; ++i) {
    setupChecklistRow row{setupStageLabel(i, status, language), setupRowPending};
    if (failed(status) && i == status.Stage) {
      row.State = setupRowError;
    } else if (ready(status) || i < status.Stage) {
      row.State = setupRowDone;
    } else if (i == status.Stage) {
      row.State = setupRowRunning;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

setupProgressPlanResult setupProgressPlan(std::int32_t position, const setupPublicStatus& status) {
  if (ready(status)) return {setupProgressEnd, setupProgressEnd, setupPBSTNormal};
  if (failed(status)) return {position, position, setupPBSTError};
  if (setupWaitingForOwnerEmail(status)) return {0, 0, setupPBSTNormal};
  // A stage outside 1..9 would carry the bar outside its range (and the
  // products outside 32 bits): it counts as the nearest stage.
  const auto stage = static_cast<std::int32_t>(std::clamp<std::int64_t>(status.Stage, 1, 9));
  const std::int32_t start = std::max(position, (stage - 1) * 100);
  return {start, std::max(stage * 100 - 10, start), setupPBSTNormal};
}

std::int32_t setupProgressCreep(std::int32_t position, std::int32_t target) {
  if (position >= target) return position;
  return target - position < 2 ? target : position + 2;
}

std::vector<std::string> setupDetailFacts(const setupPublicStatus& status,
                                          const setupLanguage& language) {
  std::vector<std::string> lines;
  lines.push_back(std::string(language.CurrentStatus) + ": " +
                  setupStageLabel(status.Stage, status, language));
  if (failed(status)) lines.emplace_back(language.StatusError);
  if (!status.NodeID.empty())
    lines.push_back(std::string(language.NodeLabel) + ": " + status.NodeID);
  if (!status.MaskedEmail.empty()) {
    lines.push_back(std::string(language.EmailValueLabel) + ": " + status.MaskedEmail);
  }
  if (!status.WalletState.empty()) {
    lines.push_back(std::string(language.WalletLabel) + ": " + status.WalletState);
  }
  return lines;
}

std::vector<std::string> setupDetailHistory(const setupPublicStatus& status,
                                            const setupLanguage& language) {
  if (language.Code != "th" && !failed(status)) return {};
  const std::size_t from =
      status.History.size() > detailHistoryLines ? status.History.size() - detailHistoryLines : 0;
  return {status.History.begin() + static_cast<std::ptrdiff_t>(from), status.History.end()};
}

std::string setupDetailText(const setupPublicStatus& status, const setupLanguage& language) {
  std::string text;
  auto add = [&](const std::vector<std::string>& lines) {
    for (const auto& line : lines) {
      if (!text.empty()) text += "\r\n";
      text += line;
    }
  };
  add(setupDetailFacts(status, language));
  add(setupDetailHistory(status, language));
  return text;
}

std::string setupWindowCaption(const setupLanguage& language) {
  return withVersion(language.WindowTitle);
}

std::string setupHeaderText(const setupPublicStatus& status, const setupLanguage& language) {
  if (ready(status)) return withVersion(language.ReadyTitle);
  if (failed(status)) return withVersion(language.ErrorTitle);
  return withVersion(language.Title);
}

std::string setupEmailLabelText(const setupPublicStatus& status, const setupLanguage& language) {
  std::string label(language.EmailLabel);
  if (!status.MaskedEmail.empty()) label += " (" + status.MaskedEmail + ")";
  return label;
}

setupStartButton setupStartButtonFresh(const setupLanguage& language) {
  return {std::string(language.Start), true};
}

setupStartButton setupStartButtonSubmitted(const setupLanguage& language) {
  return {std::string(language.Starting), false};
}

setupStartButton setupStartButtonForStatus(const setupStartButton& current,
                                           const setupPublicStatus& status,
                                           const setupLanguage& language) {
  if (ready(status)) return {std::string(language.Close), true};
  if (status.Stage > 1) return {std::string(language.Started), false};
  return current;
}

setupStartButton setupStartButtonForLanguage(const setupStartButton& current,
                                             const std::optional<setupPublicStatus>& snapshot,
                                             const setupLanguage& language) {
  std::string_view caption = language.Start;
  if (snapshot && ready(*snapshot)) {
    caption = language.Close;
  } else if (snapshot && snapshot->Stage > 1) {
    caption = language.Started;
  }
  return {std::string(caption), current.Enabled};
}

}  // namespace tarvo
