#include "installer/diagnosis.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "foundation/hardware.hpp"
#include "foundation/json_read.hpp"
#include "foundation/time_format.hpp"
#include "media/media_runtime.hpp"
#include "platform/system_info.hpp"
#include "platform/text.hpp"

namespace tarvo {

namespace {

constexpr std::int64_t staleHeartbeatSeconds = 60;
constexpr std::int64_t clockWarningSeconds = 30;
constexpr std::int64_t clockProblemSeconds = 120;
constexpr std::int64_t stalledDownloadSeconds = 600;

const char* verdictKey(Verdict verdict) {
  switch (verdict) {
    case Verdict::ok:
      return "ok";
    case Verdict::warning:
      return "warning";
    case Verdict::problem:
      return "problem";
    case Verdict::skipped:
      return "skipped";
  }
  return "?";
}

std::string verdictWord(Verdict verdict, std::size_t language) {
  return std::string(diagnosisSentence(language, std::string("verdict.") + verdictKey(verdict)));
}

// Characters, not bytes: the verdict words are padded into one column.
std::size_t displayWidth(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

std::string joinedNames(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

std::string gigabytes(std::int64_t megabytes) {
  return fmt::format("{:.1f} GB", static_cast<double>(megabytes) / 1024.0);
}

std::string number(std::int64_t value) {
  return std::to_string(value);
}

DiagnosisLine said(std::string check, Verdict verdict, std::string_view sentence,
                   diagnosisValues values = {}) {
  DiagnosisLine line{std::move(check), verdict, std::string(sentence), std::move(values), {}};
  line.says = diagnosisSays(line, 0);
  return line;
}

DiagnosisLine needsAdministrator(std::string check) {
  return said(std::move(check), Verdict::skipped, "needs_administrator");
}

DiagnosisLine serviceLine(const DiagnosisFacts& f) {
  if (!f.serviceInstalled) return said("service", Verdict::problem, "service.not_installed");
  if (!f.serviceRunning) return said("service", Verdict::problem, "service.stopped");
  return said("service", Verdict::ok, "service.running");
}

DiagnosisLine heartbeatLine(const DiagnosisFacts& f) {
  if (f.heartbeat == Access::denied) return needsAdministrator("heartbeat");
  if (f.heartbeat == Access::missing)
    return said("heartbeat", Verdict::problem, "heartbeat.missing");
  if (f.heartbeatAgeSeconds > staleHeartbeatSeconds) {
    return said("heartbeat", Verdict::problem, "heartbeat.stale",
                {{"seconds", number(f.heartbeatAgeSeconds)}});
  }
  return said("heartbeat", Verdict::ok, "heartbeat.fresh",
              {{"seconds", number(std::max<std::int64_t>(0, f.heartbeatAgeSeconds))}});
}

// A heartbeat too old to speak for the service cannot say that it pauses.
bool pausedNow(const DiagnosisFacts& f) {
  return !f.ownerPause.cause.empty() && f.heartbeat == Access::present &&
         f.heartbeatAgeSeconds <= staleHeartbeatSeconds;
}

DiagnosisLine enrollmentLine(const DiagnosisFacts& f) {
  if (f.identity == Access::denied) return needsAdministrator("enrollment");
  if (f.identity == Access::missing) {
    return said("enrollment", Verdict::problem, "enrollment.missing");
  }
  const diagnosisValues email{{"email", f.maskedEmail}};
  if (!f.approved) return said("enrollment", Verdict::problem, "enrollment.unverified", email);
  if (!equalFold(f.walletState, "linked")) {
    return said("enrollment", Verdict::problem, "enrollment.no_wallet", email);
  }
  return said("enrollment", Verdict::ok, "enrollment.ok", email);
}

DiagnosisLine coordinatorLine(const DiagnosisFacts& f) {
  if (f.certificateRefused) {
    return said("coordinator", Verdict::problem, "coordinator.certificate",
                {{"error", f.coordinatorError}});
  }
  if (!f.coordinatorAnswered) {
    return said("coordinator", Verdict::problem, "coordinator.unreachable",
                {{"error", f.coordinatorError}});
  }
  if (f.coordinatorStatus >= 500) {
    return said("coordinator", Verdict::warning, "coordinator.server_error",
                {{"status", number(f.coordinatorStatus)}});
  }
  return said("coordinator", Verdict::ok, "coordinator.ok",
              {{"milliseconds", number(f.coordinatorMilliseconds)}});
}

DiagnosisLine clockLine(const DiagnosisFacts& f) {
  if (!f.clockOffsetSeconds) return said("clock", Verdict::skipped, "clock.unknown");
  const std::int64_t off = std::llabs(*f.clockOffsetSeconds);
  const diagnosisValues seconds{{"seconds", number(off)}};
  // The offset is the coordinator's time minus ours: positive when ours lags.
  const std::string how = *f.clockOffsetSeconds > 0 ? "behind" : "ahead";
  if (off > clockProblemSeconds) {
    return said("clock", Verdict::problem, "clock." + how + "_problem", seconds);
  }
  if (off > clockWarningSeconds) {
    return said("clock", Verdict::warning, "clock." + how + "_warning", seconds);
  }
  return said("clock", Verdict::ok, "clock.ok", seconds);
}

DiagnosisLine modelServerLine(const DiagnosisFacts& f) {
  if (!f.modelServerAnswering) return said("model_server", Verdict::problem, "model_server.down");
  return said("model_server", Verdict::ok, "model_server.ok");
}

DiagnosisLine modelsLine(const DiagnosisFacts& f) {
  std::vector<std::string> ready;
  std::vector<std::string> gone;
  for (const auto& name : f.modelsQualified) {
    bool present =
        std::find(f.modelsPresent.begin(), f.modelsPresent.end(), name) != f.modelsPresent.end();
    (present ? ready : gone).push_back(name);
  }
  if (f.modelsQualified.empty()) return said("models", Verdict::problem, "models.none_qualified");
  if (!f.modelServerAnswering) return said("models", Verdict::skipped, "models.unknown");
  if (ready.empty()) {
    return said("models", Verdict::problem, "models.all_missing", {{"missing", joinedNames(gone)}});
  }
  if (!gone.empty()) {
    return said("models", Verdict::warning, "models.some_missing",
                {{"ready", joinedNames(ready)}, {"missing", joinedNames(gone)}});
  }
  return said("models", Verdict::ok, "models.ok", {{"ready", joinedNames(ready)}});
}

DiagnosisLine gpuLine(const DiagnosisFacts& f) {
  if (f.heartbeat != Access::present) return said("gpu", Verdict::skipped, "gpu.unknown");
  const auto cards = gpuCards(f.heartbeatGPU);
  if (cards.empty()) return said("gpu", Verdict::warning, "gpu.none");
  std::string named;
  for (const auto& card : cards) {
    if (!named.empty()) named += "; ";
    named += card.name.empty() ? "NVIDIA" : card.name;
    if (card.memoryMB > 0) named += ", " + memoryInWords(card.memoryMB);
  }
  // What the node hands the card follows the same thresholds as the
  // service's media tasks: the largest single card decides.
  const std::int64_t largest = maxSingleGPUVRAMMB(f.heartbeatGPU);
  const char* use = videoGenerationEligible(largest)   ? "gpu.video"
                    : imageGenerationEligible(largest) ? "gpu.images"
                                                       : "gpu.language_only";
  return said("gpu", Verdict::ok, use, {{"cards", named}});
}

DiagnosisLine diskLine(const DiagnosisFacts& f) {
  if (f.freeDiskMB <= 0) return said("disk", Verdict::warning, "disk.unknown");
  if (f.freeDiskMB < f.neededDiskMB) {
    return said("disk", Verdict::problem, "disk.low",
                {{"free", gigabytes(f.freeDiskMB)},
                 {"model", f.largestModel},
                 {"needed", gigabytes(f.neededDiskMB)}});
  }
  return said("disk", Verdict::ok, "disk.ok", {{"free", gigabytes(f.freeDiskMB)}});
}

std::string rateInWords(double bytesPerSecond) {
  if (bytesPerSecond < 100 * 1024) return fmt::format("{:.0f} KB/s", bytesPerSecond / 1024);
  return fmt::format("{:.1f} MB/s", bytesPerSecond / (1024 * 1024));
}

DiagnosisLine downloadLine(const MediaDownloadUnderWay& download) {
  const DownloadProgress& p = download.progress;
  diagnosisValues values{{"file", download.file},
                         {"done", bytesInWords(p.bytes)},
                         {"total", p.total > 0 ? bytesInWords(p.total) : "?"},
                         {"since", p.startedUTC.empty() ? "?" : p.startedUTC}};
  if (p.idleSeconds >= stalledDownloadSeconds) {
    values.emplace_back("minutes", number(p.idleSeconds / 60));
    return said("media_download", Verdict::warning, "media_download.stalled", std::move(values));
  }
  values.emplace_back("rate", rateInWords(p.bytesPerSecond));
  return said("media_download", Verdict::ok, "media_download.running", std::move(values));
}

std::vector<DiagnosisLine> mediaLines(const DiagnosisFacts& f) {
  std::vector<DiagnosisLine> lines;
  lines.push_back(f.mediaReady ? said("media_ready", Verdict::ok, "media_ready.ok")
                               : said("media_ready", Verdict::warning, "media_ready.pending"));
  for (const auto& download : f.downloads) lines.push_back(downloadLine(download));
  if (!f.mediaReady) return lines;
  const std::pair<const char*, int> ported[] = {{"comfyui", 8188}, {"worker", 18782}};
  for (const auto& [name, port] : ported) {
    auto running = f.companions.find(name);
    auto holder = f.portHolders.find(port);
    const bool holds = running != f.companions.end() && holder != f.portHolders.end() &&
                       holder->second && *holder->second == running->second;
    const std::string check = std::string("media_") + name;
    if (holder != f.portHolders.end() && holder->second && !holds) {
      lines.push_back(
          said(check, Verdict::problem, "media_companion.port_taken",
               {{"pid", number(*holder->second)}, {"port", number(port)}, {"name", name}}));
    } else if (running == f.companions.end() || !holds) {
      lines.push_back(
          said(check, Verdict::problem, "media_companion.not_running", {{"name", name}}));
    } else {
      lines.push_back(said(check, Verdict::ok, "media_companion.running",
                           {{"name", name}, {"port", number(port)}}));
    }
  }
  if (f.mediaKey == Access::denied) {
    lines.push_back(needsAdministrator("media_worker_health"));
  } else if (f.workerHealthStatus == 200) {
    lines.push_back(said("media_worker_health", Verdict::ok, "media_worker_health.ok"));
  } else {
    lines.push_back(
        said("media_worker_health", Verdict::problem, "media_worker_health.problem",
             {{"error", f.workerHealthStatus != 0 ? fmt::format("HTTP {}", f.workerHealthStatus)
                                                  : f.workerHealthError}}));
  }
  if (f.companions.count("cloudflared") == 0 || f.tunnelURL.empty()) {
    lines.push_back(said("media_tunnel", Verdict::problem, "media_tunnel.closed"));
  } else if (!f.tunnelRegistered) {
    lines.push_back(said("media_tunnel", Verdict::problem, "media_tunnel.unregistered"));
  } else {
    lines.push_back(said("media_tunnel", Verdict::ok, "media_tunnel.ok"));
  }
  return lines;
}

DiagnosisLine errorsLine(const DiagnosisFacts& f) {
  if (f.recentErrors.empty()) return said("recent_errors", Verdict::ok, "recent_errors.none");
  return said("recent_errors", Verdict::warning, "recent_errors.some",
              {{"count", number(static_cast<std::int64_t>(f.recentErrors.size()))}});
}

}  // namespace

std::string bytesInWords(std::uint64_t bytes) {
  const double value = static_cast<double>(bytes);
  if (bytes >= (1ull << 30)) return fmt::format("{:.1f} GB", value / (1ull << 30));
  if (bytes >= (1ull << 20)) return fmt::format("{:.0f} MB", value / (1ull << 20));
  return fmt::format("{:.0f} KB", value / 1024);
}

std::string bytesOfTotalInWords(std::uint64_t bytes, std::uint64_t total) {
  const double done = static_cast<double>(bytes);
  const double whole = static_cast<double>(total);
  if (total >= (1ull << 30)) {
    return fmt::format("{:.1f} of {:.1f} GB", done / (1ull << 30), whole / (1ull << 30));
  }
  if (total >= (1ull << 20)) {
    return fmt::format("{:.0f} of {:.0f} MB", done / (1ull << 20), whole / (1ull << 20));
  }
  return fmt::format("{:.0f} of {:.0f} KB", done / 1024, whole / 1024);
}

std::string mediaDownloadsStatusLine(const std::vector<MediaDownloadUnderWay>& downloads) {
  if (downloads.empty()) return "";
  std::uint64_t bytes = 0, total = 0;
  for (const auto& download : downloads) {
    bytes += download.progress.bytes;
    // A file whose length the server did not give counts as far as it came.
    total += std::max(download.progress.total, download.progress.bytes);
  }
  return "Media models: downloading " + bytesOfTotalInWords(bytes, total);
}

std::string memoryInWords(std::int64_t megabytes) {
  if (megabytes < 1024) return fmt::format("{} MB", megabytes);
  const double gigabytes = static_cast<double>(megabytes) / 1024.0;
  // Cards are sold by whole gigabytes, and nvidia-smi reports a little less
  // than that (12282 MB on a 12 GB card).
  const double whole = std::round(gigabytes);
  if (std::fabs(gigabytes - whole) < 0.1) return fmt::format("{:.0f} GB", whole);
  return fmt::format("{:.1f} GB", gigabytes);
}

std::string diagnosisSays(const DiagnosisLine& line, std::size_t language) {
  return diagnosisFill(diagnosisSentence(language, line.sentence), line.values);
}

std::vector<DiagnosisLine> judgeDiagnosis(const DiagnosisFacts& f) {
  std::vector<DiagnosisLine> lines{serviceLine(f),     heartbeatLine(f), enrollmentLine(f),
                                   coordinatorLine(f), clockLine(f),     modelServerLine(f),
                                   modelsLine(f),      gpuLine(f),       diskLine(f)};
  // Beside the heartbeat that tells it.
  if (pausedNow(f)) lines.insert(lines.begin() + 2, ownerPauseLine(f.ownerPause));
  if (f.mediaNode) {
    for (auto& line : mediaLines(f)) lines.push_back(std::move(line));
  }
  lines.push_back(errorsLine(f));
  return lines;
}

std::string diagnosisText(const DiagnosisFacts& facts, const std::vector<DiagnosisLine>& lines,
                          std::size_t language) {
  std::string text =
      diagnosisFill(diagnosisSentence(language, "report.title"), {{"time", facts.timeUTC}}) +
      "\n\n";
  // The verdict words differ in width from one language to another; the
  // column is one wider than the widest of them in this language.
  std::size_t width = 0;
  for (Verdict verdict : {Verdict::ok, Verdict::warning, Verdict::problem, Verdict::skipped}) {
    width = std::max(width, displayWidth(verdictWord(verdict, language)));
  }
  for (const auto& line : lines) {
    const std::string word = verdictWord(line.verdict, language);
    text += word + std::string(width + 2 - displayWidth(word), ' ') + line.check + ": " +
            diagnosisSays(line, language) + "\n";
  }
  if (!facts.recentErrors.empty()) {
    text += "\n" + std::string(diagnosisSentence(language, "report.recent_errors")) + "\n";
    for (const auto& error : facts.recentErrors) {
      text += "  " + error.timeUTC + "  " + error.text + "\n";
    }
  }
  return text;
}

std::string diagnosisJSON(const DiagnosisFacts& facts, const std::vector<DiagnosisLine>& lines) {
  json::OrderedJson document;
  document["time_utc"] = facts.timeUTC;
  document["administrator"] = facts.administrator;
  if (std::any_of(lines.begin(), lines.end(),
                  [](const DiagnosisLine& line) { return line.check == "paused"; })) {
    document["paused"] = facts.ownerPause.cause;
    document["paused_since"] = facts.ownerPause.sinceUTC;
  }
  json::OrderedJson checks = json::OrderedJson::array();
  for (const auto& line : lines) {
    json::OrderedJson entry;
    entry["check"] = line.check;
    entry["verdict"] = verdictKey(line.verdict);
    entry["sentence"] = line.sentence;
    entry["says"] = validUTF8(diagnosisSays(line, 0));
    checks.push_back(std::move(entry));
  }
  document["checks"] = std::move(checks);
  json::OrderedJson errors = json::OrderedJson::array();
  for (const auto& error : facts.recentErrors) {
    errors.push_back({{"time_utc", error.timeUTC}, {"text", validUTF8(error.text)}});
  }
  document["recent_errors"] = std::move(errors);
  document["exit_code"] = diagnosisExitCode(lines);
  return json::indented(document);
}

int diagnosisExitCode(const std::vector<DiagnosisLine>& lines) {
  for (const auto& line : lines) {
    if (line.verdict == Verdict::problem) return 1;
  }
  return 0;
}

std::vector<DiagnosisFacts::LoggedError> recentLogErrors(std::string_view logText,
                                                         std::size_t count) {
  static constexpr std::string_view marks[] = {"fail",      "error",  "reject",  "refus",
                                               "untrusted", "denied", "timeout", "not reachable"};
  std::vector<DiagnosisFacts::LoggedError> found;
  std::size_t end = logText.size();
  while (end > 0 && found.size() < count) {
    std::size_t start = logText.rfind('\n', end - 1);
    start = start == std::string_view::npos ? 0 : start + 1;
    std::string_view line = logText.substr(start, end - start);
    end = start == 0 ? 0 : start - 1;
    auto space = line.find(' ');
    if (space == std::string_view::npos) continue;
    std::string text(trimSpace(line.substr(space + 1)));
    const std::string lower = toLower(text);
    bool error = std::any_of(std::begin(marks), std::end(marks), [&](std::string_view mark) {
      return lower.find(mark) != std::string::npos;
    });
    if (!error) continue;
    bool seen = std::any_of(found.begin(), found.end(),
                            [&](const auto& earlier) { return earlier.text == text; });
    if (!seen) found.push_back({std::string(line.substr(0, space)), std::move(text)});
  }
  std::reverse(found.begin(), found.end());
  return found;
}

OwnerPauseFacts ownerPauseFacts(std::string_view paused, std::string_view logText) {
  OwnerPauseFacts facts{std::string(paused), {}, {}, {}};
  if (paused.empty()) return facts;
  constexpr std::string_view pauseMark = "owner_pause:";
  std::size_t end = logText.size();
  while (end > 0) {
    std::size_t start = logText.rfind('\n', end - 1);
    start = start == std::string_view::npos ? 0 : start + 1;
    const std::string_view line = logText.substr(start, end - start);
    end = start == 0 ? 0 : start - 1;
    const auto space = line.find(' ');
    if (space == std::string_view::npos) continue;
    const std::string_view text = trimSpace(line.substr(space + 1));
    if (text.starts_with("owner_resume:")) return facts;
    if (!text.starts_with(pauseMark)) continue;
    const std::string_view rest = trimSpace(text.substr(pauseMark.size()));
    const auto split = rest.find(' ');
    const std::string_view cause = rest.substr(0, split);
    const std::string_view detail =
        split == std::string_view::npos ? std::string_view() : trimSpace(rest.substr(split));
    const auto at = parseRfc3339(line.substr(0, space));
    if (cause != paused || detail.empty() || !at) return facts;
    facts.detail = std::string(detail);
    facts.sinceUTC = rfc3339(*at);
    facts.sinceLocal = clockWords(*at);
    return facts;
  }
  return facts;
}

std::string clockWords(std::chrono::system_clock::time_point instant) {
  if (auto local = platform::localClock(instant)) {
    return fmt::format("{:02}:{:02}", local->hour, local->minute);
  }
  const auto sinceMidnight = std::chrono::floor<std::chrono::minutes>(
      instant - std::chrono::floor<std::chrono::days>(instant));
  const std::chrono::hh_mm_ss clock(sinceMidnight);
  return fmt::format("{:02}:{:02} UTC", clock.hours().count(), clock.minutes().count());
}

DiagnosisLine ownerPauseLine(const OwnerPauseFacts& pause) {
  // The placeholder of each cause names what its detail is.
  static constexpr std::pair<std::string_view, std::string_view> causes[] = {
      {"owner_gpu", "detail"}, {"owner_program", "program"}, {"outside_work_hours", "hours"}};
  for (const auto& [cause, detail] : causes) {
    if (pause.cause != cause) continue;
    const std::string sentence = "paused." + std::string(cause);
    if (pause.sinceLocal.empty()) return said("paused", Verdict::ok, sentence + "_untimed");
    return said("paused", Verdict::ok, sentence,
                {{"since", pause.sinceLocal}, {std::string(detail), pause.detail}});
  }
  // A cause of a newer service than this diagnosis knows.
  return said("paused", Verdict::ok, "paused.other", {{"cause", pause.cause}});
}

bool tunnelRegisteredInLog(std::string_view logText, const std::string& url) {
  if (url.empty()) return false;
  const std::string opened = "Cloudflare Tunnel ready: " + url;
  const auto openedAt = logText.rfind(opened);
  if (openedAt == std::string_view::npos) return false;
  const auto registeredAt =
      logText.rfind("Registered this node's image-generation endpoint with the Coordinator.");
  return registeredAt != std::string_view::npos && registeredAt > openedAt;
}

}  // namespace tarvo
