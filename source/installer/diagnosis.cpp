#include "installer/diagnosis.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "foundation/json_read.hpp"
#include "platform/text.hpp"

namespace tarvo {

namespace {

constexpr std::int64_t staleHeartbeatSeconds = 60;
constexpr std::int64_t clockWarningSeconds = 30;
constexpr std::int64_t clockProblemSeconds = 120;

const char* verdictWord(Verdict verdict) {
  switch (verdict) {
    case Verdict::ok:
      return "OK";
    case Verdict::warning:
      return "WARNING";
    case Verdict::problem:
      return "PROBLEM";
    case Verdict::skipped:
      return "SKIPPED";
  }
  return "?";
}

std::string joinedNames(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

std::string gigabytes(std::int64_t megabytes) {
  return fmt::format("{:.1f} GB", static_cast<double>(megabytes) / 1024.0);
}

const std::string needsAdministrator =
    "This needs administrator rights. Run the diagnosis again as an administrator "
    "(right-click, Run as administrator) to include it.";

DiagnosisLine serviceLine(const DiagnosisFacts& f) {
  if (!f.serviceInstalled) {
    return {"service", Verdict::problem,
            "The Tarvo Node service is not installed. Run Tarvo-Node-Setup.exe again."};
  }
  if (!f.serviceRunning) {
    return {"service", Verdict::problem,
            "The Tarvo Node service is installed but not running. Start \"Tarvo Node\" in "
            "Services, or restart the computer."};
  }
  return {"service", Verdict::ok, "The Tarvo Node service is running."};
}

DiagnosisLine heartbeatLine(const DiagnosisFacts& f) {
  if (f.heartbeat == Access::denied) return {"heartbeat", Verdict::skipped, needsAdministrator};
  if (f.heartbeat == Access::missing) {
    return {"heartbeat", Verdict::problem,
            "The service has not reported on this computer yet. If it was installed minutes "
            "ago, wait a minute; otherwise restart the service."};
  }
  if (f.heartbeatAgeSeconds > staleHeartbeatSeconds) {
    return {"heartbeat", Verdict::problem,
            fmt::format("The service last reported {} s ago (every 15 s is normal): it may be "
                        "stuck. Restart the \"Tarvo Node\" service.",
                        f.heartbeatAgeSeconds)};
  }
  return {"heartbeat", Verdict::ok,
          fmt::format("The service reported {} s ago.",
                      std::max<std::int64_t>(0, f.heartbeatAgeSeconds))};
}

DiagnosisLine enrollmentLine(const DiagnosisFacts& f) {
  if (f.identity == Access::denied) return {"enrollment", Verdict::skipped, needsAdministrator};
  if (f.identity == Access::missing) {
    return {"enrollment", Verdict::problem,
            "This computer is not enrolled with Tarvo. Run Tarvo-Node-Setup.exe and confirm your "
            "e-mail."};
  }
  if (!f.approved) {
    return {"enrollment", Verdict::problem,
            "Your e-mail " + f.maskedEmail +
                " is not verified yet: open the link in the e-mail from Tarvo, or type its code "
                "in the setup window. No jobs are sent until then."};
  }
  if (!equalFold(f.walletState, "linked")) {
    return {"enrollment", Verdict::problem,
            "Enrolled for " + f.maskedEmail +
                ", but no Tarvo Wallet is linked: link one in the setup window or on the Tarvo "
                "website. No jobs are sent until then."};
  }
  return {"enrollment", Verdict::ok, "Enrolled for " + f.maskedEmail + " with a linked wallet."};
}

DiagnosisLine coordinatorLine(const DiagnosisFacts& f) {
  if (f.certificateRefused) {
    return {"coordinator", Verdict::problem,
            "The Tarvo coordinator's certificate is not trusted on this computer (" +
                f.coordinatorError +
                "). A proxy or an antivirus that inspects secure connections is usually the "
                "cause: exclude Tarvo from that inspection."};
  }
  if (!f.coordinatorAnswered) {
    return {"coordinator", Verdict::problem,
            "The Tarvo coordinator cannot be reached (" + f.coordinatorError +
                "). Check the internet connection and that no firewall blocks Tarvo Node."};
  }
  if (f.coordinatorStatus >= 500) {
    return {"coordinator", Verdict::warning,
            fmt::format("The Tarvo coordinator answered with an error (HTTP {}); it is usually "
                        "back within minutes. Nothing to do on this computer.",
                        f.coordinatorStatus)};
  }
  return {"coordinator", Verdict::ok,
          fmt::format("The Tarvo coordinator answered over a trusted connection in {} ms.",
                      f.coordinatorMilliseconds)};
}

DiagnosisLine clockLine(const DiagnosisFacts& f) {
  if (!f.clockOffsetSeconds) {
    return {"clock", Verdict::skipped,
            "The clock is compared with the coordinator's, which did not answer."};
  }
  const std::int64_t off = std::llabs(*f.clockOffsetSeconds);
  const std::string how = *f.clockOffsetSeconds > 0 ? "behind" : "ahead";
  if (off > clockProblemSeconds) {
    return {"clock", Verdict::problem,
            fmt::format("This computer's clock is {} s {}. Media jobs are refused beyond 120 s: "
                        "turn on \"Set time automatically\" in Windows' date and time settings.",
                        off, how)};
  }
  if (off > clockWarningSeconds) {
    return {"clock", Verdict::warning,
            fmt::format("This computer's clock is {} s {}. Turn on \"Set time automatically\" "
                        "in Windows' date and time settings before it drifts further.",
                        off, how)};
  }
  return {"clock", Verdict::ok, fmt::format("The clock is right (within {} s).", off)};
}

DiagnosisLine modelServerLine(const DiagnosisFacts& f) {
  if (!f.modelServerAnswering) {
    return {"model_server", Verdict::problem,
            "The model server is not answering. The service starts it again by itself; if this "
            "stays, restart the \"Tarvo Node\" service."};
  }
  return {"model_server", Verdict::ok, "The model server is answering."};
}

DiagnosisLine modelsLine(const DiagnosisFacts& f) {
  std::vector<std::string> ready;
  std::vector<std::string> gone;
  for (const auto& name : f.modelsQualified) {
    bool present =
        std::find(f.modelsPresent.begin(), f.modelsPresent.end(), name) != f.modelsPresent.end();
    (present ? ready : gone).push_back(name);
  }
  if (f.modelsQualified.empty()) {
    return {"models", Verdict::problem,
            "No language model has passed its test on this computer, so the node takes no text "
            "jobs. Run Tarvo-Node-Setup.exe again to download and test them."};
  }
  if (!f.modelServerAnswering) {
    return {"models", Verdict::skipped,
            "The models are looked for in the model server, which is not answering."};
  }
  if (ready.empty()) {
    return {"models", Verdict::problem,
            "The tested models (" + joinedNames(gone) +
                ") are missing from the model server. Run Tarvo-Node-Setup.exe again."};
  }
  if (!gone.empty()) {
    return {"models", Verdict::warning,
            "Ready: " + joinedNames(ready) + ". Missing: " + joinedNames(gone) +
                "; the node takes jobs for the ready ones."};
  }
  return {"models", Verdict::ok, "Ready: " + joinedNames(ready) + "."};
}

DiagnosisLine gpuLine(const DiagnosisFacts& f) {
  if (f.heartbeat != Access::present) {
    return {"gpu", Verdict::skipped, "The graphics card is read from the service's report."};
  }
  if (f.heartbeatGPU.empty() || f.heartbeatGPU.starts_with("not_detected")) {
    return {"gpu", Verdict::warning,
            "No NVIDIA graphics card is seen, so the node takes only the jobs its processor can "
            "run. If there is one, install NVIDIA's current driver."};
  }
  return {"gpu", Verdict::ok, "Graphics: " + f.heartbeatGPU + "."};
}

DiagnosisLine diskLine(const DiagnosisFacts& f) {
  if (f.freeDiskMB <= 0) {
    return {"disk", Verdict::warning, "The free space on the data drive could not be read."};
  }
  if (f.freeDiskMB < f.neededDiskMB) {
    return {"disk", Verdict::problem,
            "Only " + gigabytes(f.freeDiskMB) + " free on the data drive; " + f.largestModel +
                " needs " + gigabytes(f.neededDiskMB) + ". Free some space."};
  }
  return {"disk", Verdict::ok, gigabytes(f.freeDiskMB) + " free on the data drive."};
}

std::vector<DiagnosisLine> mediaLines(const DiagnosisFacts& f) {
  std::vector<DiagnosisLine> lines;
  if (!f.mediaReady) {
    lines.push_back({"media_ready", Verdict::warning,
                     "The media runtime is still being set up (downloads of several "
                     "gigabytes); image jobs start once it is ready."});
    return lines;
  }
  lines.push_back({"media_ready", Verdict::ok, "The media runtime is set up."});
  const std::pair<const char*, int> ported[] = {{"comfyui", 8188}, {"worker", 18782}};
  for (const auto& [name, port] : ported) {
    auto running = f.companions.find(name);
    auto holder = f.portHolders.find(port);
    const bool holds = running != f.companions.end() && holder != f.portHolders.end() &&
                       holder->second && *holder->second == running->second;
    const std::string check = std::string("media_") + name;
    if (holder != f.portHolders.end() && holder->second && !holds) {
      lines.push_back({check, Verdict::problem,
                       fmt::format("Another program (process {}) uses port {}, which Tarvo's "
                                   "{} needs. Close that program or change its port.",
                                   *holder->second, port, name)});
    } else if (running == f.companions.end() || !holds) {
      lines.push_back({check, Verdict::problem,
                       fmt::format("Tarvo's {} is not running. The service starts it again "
                                   "within a minute; if this stays, restart the service.",
                                   name)});
    } else {
      lines.push_back(
          {check, Verdict::ok, fmt::format("Tarvo's {} is running on port {}.", name, port)});
    }
  }
  if (f.mediaKey == Access::denied) {
    lines.push_back({"media_worker_health", Verdict::skipped, needsAdministrator});
  } else if (f.workerHealthStatus == 200) {
    lines.push_back({"media_worker_health", Verdict::ok,
                     "The media worker answers requests signed with this node's key."});
  } else {
    lines.push_back({"media_worker_health", Verdict::problem,
                     "The media worker does not answer a signed request (" +
                         (f.workerHealthStatus != 0 ? fmt::format("HTTP {}", f.workerHealthStatus)
                                                    : f.workerHealthError) +
                         "), so media jobs fail. Restart the \"Tarvo Node\" service."});
  }
  if (f.companions.count("cloudflared") == 0 || f.tunnelURL.empty()) {
    lines.push_back({"media_tunnel", Verdict::problem,
                     "The tunnel that lets the coordinator reach the media worker is not "
                     "open. The service opens it again within a minute; if this stays, check "
                     "that no firewall blocks cloudflared."});
  } else if (!f.tunnelRegistered) {
    lines.push_back({"media_tunnel", Verdict::problem,
                     "The tunnel is open but the coordinator has not accepted its address yet; "
                     "the service tries again at every heartbeat."});
  } else {
    lines.push_back(
        {"media_tunnel", Verdict::ok, "The tunnel is open and registered with the coordinator."});
  }
  return lines;
}

DiagnosisLine errorsLine(const DiagnosisFacts& f) {
  if (f.recentErrors.empty()) return {"recent_errors", Verdict::ok, "No errors in the log."};
  return {"recent_errors", Verdict::warning,
          fmt::format("{} recent error(s) in the log, listed below; Tarvo Support can explain "
                      "them.",
                      f.recentErrors.size())};
}

}  // namespace

std::vector<DiagnosisLine> judgeDiagnosis(const DiagnosisFacts& f) {
  std::vector<DiagnosisLine> lines{serviceLine(f),     heartbeatLine(f), enrollmentLine(f),
                                   coordinatorLine(f), clockLine(f),     modelServerLine(f),
                                   modelsLine(f),      gpuLine(f),       diskLine(f)};
  if (f.mediaNode) {
    for (auto& line : mediaLines(f)) lines.push_back(std::move(line));
  }
  lines.push_back(errorsLine(f));
  return lines;
}

std::string diagnosisText(const DiagnosisFacts& facts, const std::vector<DiagnosisLine>& lines) {
  std::string text = "Tarvo Node diagnosis, " + facts.timeUTC + "\n\n";
  for (const auto& line : lines) {
    text += fmt::format("{:<8} {}: {}\n", verdictWord(line.verdict), line.check, line.says);
  }
  if (!facts.recentErrors.empty()) {
    text += "\nRecent errors:\n";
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
  json::OrderedJson checks = json::OrderedJson::array();
  for (const auto& line : lines) {
    json::OrderedJson entry;
    entry["check"] = line.check;
    entry["verdict"] = toLower(verdictWord(line.verdict));
    entry["says"] = validUTF8(line.says);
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
