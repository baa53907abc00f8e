// What the setup window shows for a published status, whatever draws it:
// the checklist, the progress bar, the detail box, the header and the Start
// button.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "setup_ui/setup_languages.hpp"
#include "setup_ui/setup_status.hpp"

namespace tarvo {

enum setupChecklistRowState : int {
  setupRowPending = 0,
  setupRowRunning = 1,
  setupRowDone = 2,
  setupRowError = 3,
};

struct setupChecklistRow {
  std::string Label;
  setupChecklistRowState State = setupRowPending;
};

// The nine rows, stage 1 first.
std::vector<setupChecklistRow> setupChecklistRows(const setupPublicStatus& status,
                                                  const setupLanguage& language);

// Progress bar states, as the native bar takes them.
inline constexpr std::int32_t setupPBSTNormal = 1;
inline constexpr std::int32_t setupPBSTError = 2;

// The bar runs from 0 to 900, one hundred units per stage.
inline constexpr std::int32_t setupProgressEnd = 900;

struct setupProgressPlanResult {
  std::int32_t Position = 0;
  std::int32_t Target = 0;
  std::int32_t State = setupPBSTNormal;
};

// Where the bar goes for a new status and how far it may creep afterwards:
// never backwards within a session, to the start of the status's stage at
// once, and up to 10 units short of the stage's end.
setupProgressPlanResult setupProgressPlan(std::int32_t position, const setupPublicStatus& status);

// One step of the animator: 2 units toward the target, never past it.
std::int32_t setupProgressCreep(std::int32_t position, std::int32_t target);

// The detail box without its history: the current stage, the error line, the
// node id, the masked address and the wallet state, those that apply.
std::vector<std::string> setupDetailFacts(const setupPublicStatus& status,
                                          const setupLanguage& language);

// The history lines the detail box ends with (the last seven, oldest first):
// always in Thai, in the other languages only in phase "error".
std::vector<std::string> setupDetailHistory(const setupPublicStatus& status,
                                            const setupLanguage& language);

// The detail box: facts, then history, one line each, joined with CR LF.
std::string setupDetailText(const setupPublicStatus& status, const setupLanguage& language);

// The window caption and the header, each with the agent version.
std::string setupWindowCaption(const setupLanguage& language);
std::string setupHeaderText(const setupPublicStatus& status, const setupLanguage& language);

// The label above the e-mail box, with the masked address once known.
std::string setupEmailLabelText(const setupPublicStatus& status, const setupLanguage& language);

struct setupStartButton {
  std::string Caption;
  bool Enabled = true;
};

// A new window, and the moment a valid address was submitted.
setupStartButton setupStartButtonFresh(const setupLanguage& language);
setupStartButton setupStartButtonSubmitted(const setupLanguage& language);

// After a new status: Close and enabled when ready, Started and disabled once
// past stage 1, otherwise unchanged.
setupStartButton setupStartButtonForStatus(const setupStartButton& current,
                                           const setupPublicStatus& status,
                                           const setupLanguage& language);

// After a language change: the caption the last status calls for, or Start
// without one; whether it is enabled does not change.
setupStartButton setupStartButtonForLanguage(const setupStartButton& current,
                                             const std::optional<setupPublicStatus>& snapshot,
                                             const setupLanguage& language);

}  // namespace tarvo
