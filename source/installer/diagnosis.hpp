// "Why is my node not earning?": the checks a support engineer would run,
// run by the owner. What the node can learn of itself is gathered into one
// record of facts; the verdicts and the owner's sentences are a pure function
// of it, so every line can be shown for every state of the machine.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/media_extras.hpp"
#include "platform/error.hpp"
#include "setup_ui/diagnosis_languages.hpp"

namespace tarvo {

enum class Verdict { ok, warning, problem, skipped };

// What reading a private file gave: its content, nothing there, or no right
// to read it (the owner ran the diagnosis without administrator rights).
enum class Access { present, missing, denied };

// Why and since when the node stands aside for the computer's owner.
struct OwnerPauseFacts {
  std::string cause;       // the heartbeat's "paused"; empty while the node works
  std::string detail;      // what the agent log's pause line saw: "RTX 4070 at 95 %"
  std::string sinceUTC;    // that line's time; empty when the log does not tell
  std::string sinceLocal;  // the same on the computer's clock: "14:02"
};

struct DiagnosisFacts {
  std::string timeUTC;
  bool administrator = false;

  bool serviceInstalled = false;
  bool serviceRunning = false;

  Access heartbeat = Access::missing;
  std::int64_t heartbeatAgeSeconds = 0;
  std::string heartbeatGPU;
  OwnerPauseFacts ownerPause;

  Access identity = Access::missing;
  bool approved = false;
  std::string walletState;
  std::string maskedEmail;

  bool coordinatorAnswered = false;
  int coordinatorStatus = 0;
  std::int64_t coordinatorMilliseconds = 0;
  std::string coordinatorError;
  bool certificateRefused = false;
  std::optional<std::int64_t> clockOffsetSeconds;  // the coordinator's Date minus ours

  bool modelServerAnswering = false;
  std::vector<std::string> modelsPresent;
  std::vector<std::string> modelsQualified;

  std::int64_t freeDiskMB = 0;
  std::int64_t neededDiskMB = 0;
  std::string largestModel;

  bool mediaNode = false;  // the service has begun a media runtime here
  bool mediaReady = false;
  std::vector<MediaDownloadUnderWay> downloads;
  std::map<std::string, std::int64_t> companions;          // running, by name
  std::map<int, std::optional<std::int64_t>> portHolders;  // 8188 and 18782
  Access mediaKey = Access::missing;
  int workerHealthStatus = 0;  // 0: no answer
  std::string workerHealthError;
  std::string tunnelURL;
  bool tunnelRegistered = false;

  struct LoggedError {
    std::string timeUTC;
    std::string text;
  };
  std::vector<LoggedError> recentErrors;  // oldest first, at most five
};

struct DiagnosisLine {
  std::string check;  // a stable name: "service", "heartbeat", ...
  Verdict verdict = Verdict::ok;
  std::string sentence;    // the key of its words in diagnosisLanguages
  diagnosisValues values;  // what fills the sentence's placeholders
  std::string says;        // the sentence in English: what it means and what to do
};

// The line's sentence in the language at `language` (an index into
// setupLanguages), English where that has none.
std::string diagnosisSays(const DiagnosisLine& line, std::size_t language);

// A size in the unit an owner reads it in: "812 KB", "48 MB", "2.1 GB".
std::string bytesInWords(std::uint64_t bytes);
// "1.2 of 2.1 GB": both figures in the unit of the total.
std::string bytesOfTotalInWords(std::uint64_t bytes, std::uint64_t total);

// The status report's line while media downloads run ("Media models:
// downloading 1.2 of 2.1 GB"), empty when none does.
std::string mediaDownloadsStatusLine(const std::vector<MediaDownloadUnderWay>& downloads);

// A card's memory as its owner knows it: "12 GB" for nvidia-smi's 12282 MB.
std::string memoryInWords(std::int64_t megabytes);

std::vector<DiagnosisLine> judgeDiagnosis(const DiagnosisFacts& facts);

// Gathers the facts of this machine, every probe with a short time-out.
DiagnosisFacts gatherDiagnosisFacts();

// The report the owner reads, in the language at `language`: one line per
// check, then the recent errors. The JSON is for support and always English.
std::string diagnosisText(const DiagnosisFacts& facts, const std::vector<DiagnosisLine>& lines,
                          std::size_t language = 0);
std::string diagnosisJSON(const DiagnosisFacts& facts, const std::vector<DiagnosisLine>& lines);

// 0 when nothing is a problem, 1 otherwise.
int diagnosisExitCode(const std::vector<DiagnosisLine>& lines);

// The last `count` distinct error lines of an agent log's text, with times.
std::vector<DiagnosisFacts::LoggedError> recentLogErrors(std::string_view logText,
                                                         std::size_t count);

// The pause under way as the heartbeat's "paused" and the agent log tell
// it. The log's last pause line gives the detail and the time, unless a
// resume came after it or it names another cause: a pause the log missed is
// told without them.
OwnerPauseFacts ownerPauseFacts(std::string_view paused, std::string_view logText);

// The same, from the agent log and the log it last rotated away (a long
// pause outlives a rotation).
OwnerPauseFacts readOwnerPause(std::string_view paused);

// "14:02" on the computer's clock; "07:02 UTC" where the local time cannot
// be told.
std::string clockWords(std::chrono::system_clock::time_point instant);

// The line that says why and since when the node stands aside: OK, since
// the owner asked for it.
DiagnosisLine ownerPauseLine(const OwnerPauseFacts& pause);

// Whether the log's last word on the tunnel at `url` is a registration.
bool tunnelRegisteredInLog(std::string_view logText, const std::string& url);

// The language the owner reads the diagnosis in: the one the setup window
// last used, else the user interface language's, else English.
std::size_t diagnosisLanguage();

// The whole run mode: the checks, shown; with a report path, the support
// report too. Returns the exit code.
int runDiagnosis(const std::optional<std::string>& reportPath);

}  // namespace tarvo
