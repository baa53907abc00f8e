// The owner's diagnosis: every check's verdict and words for the states a
// machine can be in, what the log tells, and a support report that carries
// no secret of the node.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "foundation/digest.hpp"
#include "foundation/paths.hpp"
#include "foundation/time_format.hpp"
#include "foundation/zip_reader.hpp"
#include "foundation/zip_writer.hpp"
#include "installer/diagnosis.hpp"
#include "installer/status_report.hpp"
#include "installer/support_report.hpp"
#include "service/local_heartbeat.hpp"
#include "setup_ui/diagnosis_languages.hpp"
#include "setup_ui/setup_channel.hpp"
#include "setup_ui/setup_languages.hpp"
#include "support/fake_tools.hpp"

namespace tarvo {
namespace {

// A healthy media node, which each case then spoils in one way.
DiagnosisFacts healthy() {
  DiagnosisFacts f;
  f.timeUTC = "2026-12-17T10:00:00Z";
  f.administrator = true;
  f.serviceInstalled = f.serviceRunning = true;
  f.heartbeat = Access::present;
  f.heartbeatAgeSeconds = 7;
  f.heartbeatGPU = "NVIDIA GeForce RTX 3060, 12288, 512, 3";
  f.identity = Access::present;
  f.approved = true;
  f.walletState = "linked";
  f.maskedEmail = "o***@example.com";
  f.coordinatorAnswered = true;
  f.coordinatorStatus = 200;
  f.coordinatorMilliseconds = 80;
  f.clockOffsetSeconds = 1;
  f.modelServerAnswering = true;
  f.modelsPresent = {"qwen3:4b-instruct", "qwen3.5:9b"};
  f.modelsQualified = {"qwen3:4b-instruct"};
  f.freeDiskMB = 200000;
  f.neededDiskMB = 12000;
  f.largestModel = "qwen3.5:9b";
  f.mediaNode = f.mediaReady = true;
  f.companions = {{"comfyui", 101}, {"worker", 102}, {"cloudflared", 103}};
  f.portHolders = {{8188, 101}, {18782, 102}};
  f.mediaKey = Access::present;
  f.workerHealthStatus = 200;
  f.tunnelURL = "https://a-b.trycloudflare.com";
  f.tunnelRegistered = true;
  return f;
}

const DiagnosisLine* lineOf(const std::vector<DiagnosisLine>& lines, const std::string& check) {
  for (const auto& line : lines) {
    if (line.check == check) return &line;
  }
  return nullptr;
}

struct Case {
  const char* name;
  std::function<void(DiagnosisFacts&)> spoil;
  const char* check;
  Verdict verdict;
  const char* words;                  // a part of what the owner reads (in English)
  const char* alsoChanges = nullptr;  // a check that reads what this one spoils
};

// One case for every verdict of every check, each spoiling a healthy node in
// one way.
const std::vector<Case>& spoiledCases() {
  static const std::vector<Case> cases = {
      {"healthy", [](DiagnosisFacts&) {}, "service", Verdict::ok, "is running"},
      {"service not installed", [](auto& f) { f.serviceInstalled = f.serviceRunning = false; },
       "service", Verdict::problem, "not installed. Run Tarvo-Node-Setup.exe again"},
      {"service stopped", [](auto& f) { f.serviceRunning = false; }, "service", Verdict::problem,
       "installed but not running"},
      {"stale heartbeat", [](auto& f) { f.heartbeatAgeSeconds = 600; }, "heartbeat",
       Verdict::problem, "last reported 600 s ago"},
      {"no heartbeat", [](auto& f) { f.heartbeat = Access::missing; }, "heartbeat",
       Verdict::problem, "has not reported"},
      {"heartbeat unreadable without rights", [](auto& f) { f.heartbeat = Access::denied; },
       "heartbeat", Verdict::skipped, "administrator"},
      {"not enrolled", [](auto& f) { f.identity = Access::missing; }, "enrollment",
       Verdict::problem, "not enrolled"},
      {"e-mail not verified", [](auto& f) { f.approved = false; }, "enrollment", Verdict::problem,
       "o***@example.com is not verified"},
      {"wallet not linked", [](auto& f) { f.walletState = "pending"; }, "enrollment",
       Verdict::problem, "no Tarvo Wallet is linked"},
      {"coordinator down",
       [](auto& f) {
         f.coordinatorAnswered = false;
         f.coordinatorError = "Couldn't connect to server";
         f.clockOffsetSeconds.reset();
       },
       "coordinator", Verdict::problem, "cannot be reached (Couldn't connect to server)"},
      {"certificate not trusted",
       [](auto& f) {
         f.coordinatorAnswered = false;
         f.certificateRefused = true;
         f.coordinatorError = "SSL certificate problem: unable to get local issuer certificate";
       },
       "coordinator", Verdict::problem, "certificate is not trusted"},
      {"coordinator in trouble", [](auto& f) { f.coordinatorStatus = 503; }, "coordinator",
       Verdict::warning, "HTTP 503"},
      {"clock 60 s behind", [](auto& f) { f.clockOffsetSeconds = 60; }, "clock", Verdict::warning,
       "60 s behind"},
      {"clock 300 s ahead", [](auto& f) { f.clockOffsetSeconds = -300; }, "clock", Verdict::problem,
       "300 s ahead. Media jobs are refused beyond 120 s"},
      {"clock unknown", [](auto& f) { f.clockOffsetSeconds.reset(); }, "clock", Verdict::skipped,
       "did not answer"},
      {"model server down", [](auto& f) { f.modelServerAnswering = false; }, "model_server",
       Verdict::problem, "not answering"},
      {"no qualified model", [](auto& f) { f.modelsQualified.clear(); }, "models", Verdict::problem,
       "No language model has passed its test"},
      {"qualified model gone", [](auto& f) { f.modelsPresent = {"qwen3.5:9b"}; }, "models",
       Verdict::problem, "(qwen3:4b-instruct) are missing"},
      {"no GPU", [](auto& f) { f.heartbeatGPU = "not_detected_or_nvidia_smi_unavailable"; }, "gpu",
       Verdict::warning, "No NVIDIA graphics card"},
      {"disk below the need", [](auto& f) { f.freeDiskMB = 5000; }, "disk", Verdict::problem,
       "Only 4.9 GB free on the data drive; qwen3.5:9b needs 11.7 GB"},
      {"media still setting up", [](auto& f) { f.mediaReady = false; }, "media_ready",
       Verdict::warning, "still being set up"},
      {"a stranger on the worker's port", [](auto& f) { f.portHolders[18782] = 4242; },
       "media_worker", Verdict::problem, "Another program (process 4242) uses port 18782"},
      {"ComfyUI not running",
       [](auto& f) {
         f.companions.erase("comfyui");
         f.portHolders[8188].reset();
       },
       "media_comfyui", Verdict::problem, "not running"},
      {"worker refuses the signature", [](auto& f) { f.workerHealthStatus = 401; },
       "media_worker_health", Verdict::problem, "(HTTP 401)"},
      {"tunnel not registered", [](auto& f) { f.tunnelRegistered = false; }, "media_tunnel",
       Verdict::problem, "not accepted its address"},
      {"tunnel closed", [](auto& f) { f.companions.erase("cloudflared"); }, "media_tunnel",
       Verdict::problem, "not open"},
      {"clock 40 s ahead", [](auto& f) { f.clockOffsetSeconds = -40; }, "clock", Verdict::warning,
       "40 s ahead. Turn on"},
      {"clock 200 s behind", [](auto& f) { f.clockOffsetSeconds = 200; }, "clock", Verdict::problem,
       "200 s behind. Media jobs are refused"},
      {"some tested models gone",
       [](auto& f) {
         f.modelsQualified = {"qwen3:4b-instruct", "gemma3:4b"};
       },
       "models", Verdict::warning, "Ready: qwen3:4b-instruct. Missing: gemma3:4b"},
      {"models unknown while the server is down", [](auto& f) { f.modelServerAnswering = false; },
       "models", Verdict::skipped, "which is not answering", "model_server"},
      {"graphics unknown without a heartbeat", [](auto& f) { f.heartbeat = Access::missing; },
       "gpu", Verdict::skipped, "read from the service's report", "heartbeat"},
      {"a small card", [](auto& f) { f.heartbeatGPU = "NVIDIA T400, 2048, 100, 0"; }, "gpu",
       Verdict::ok, "NVIDIA T400, 2 GB. The node runs only language models"},
      {"a card for images", [](auto& f) { f.heartbeatGPU = "NVIDIA GeForce GTX 1650, 4096, 0, 0"; },
       "gpu", Verdict::ok, "GTX 1650, 4 GB. The node runs language models and image jobs"},
      {"free space unknown", [](auto& f) { f.freeDiskMB = 0; }, "disk", Verdict::warning,
       "could not be read"},
      {"enrollment unreadable without rights", [](auto& f) { f.identity = Access::denied; },
       "enrollment", Verdict::skipped, "administrator"},
      {"media key unreadable without rights", [](auto& f) { f.mediaKey = Access::denied; },
       "media_worker_health", Verdict::skipped, "administrator"},
      {"a checkpoint downloading",
       [](auto& f) {
         f.mediaReady = false;
         f.downloads = {{"v1-5-pruned-emaonly.safetensors",
                         {"https://x.test/m", 1288490189, 2254857830, "2026-12-17T09:00:00Z", 5,
                          3.5 * 1048576}}};
       },
       "media_download", Verdict::ok,
       "Downloading v1-5-pruned-emaonly.safetensors: 1.2 GB of 2.1 GB, 3.5 MB/s over the last "
       "minute, since 2026-12-17T09:00:00Z.",
       "media_ready"},
      {"a download that stands",
       [](auto& f) {
         f.downloads = {
             {"umt5_xxl_fp8_e4m3fn_scaled.safetensors",
              {"https://x.test/u", 734003200, 6735819776, "2026-12-17T08:00:00Z", 671, 0}}};
       },
       "media_download", Verdict::warning,
       "The download of umt5_xxl_fp8_e4m3fn_scaled.safetensors has not grown for 11 minutes "
       "(700 MB of 6.3 GB, since 2026-12-17T08:00:00Z). Check the internet connection"},
      {"paused for the owner's card",
       [](auto& f) {
         f.ownerPause = {"owner_gpu", "RTX 4070 at 95 %", "2026-12-17T07:02:00Z", "14:02"};
       },
       "paused", Verdict::ok,
       "Paused since 14:02: the owner is using the graphics card (RTX 4070 at 95 %)."},
      {"paused for the owner's program",
       [](auto& f) {
         f.ownerPause = {"owner_program", "game.exe", "2026-12-17T07:02:00Z", "14:02"};
       },
       "paused", Verdict::ok, "Paused since 14:02: the owner's program game.exe is running."},
      {"paused outside the work hours",
       [](auto& f) {
         f.ownerPause = {"outside_work_hours", "22:00-08:00", "2026-12-17T15:00:00Z", "22:00"};
       },
       "paused", Verdict::ok, "Paused since 22:00: outside the work hours 22:00-08:00."},
      {"paused for the card, not in the log", [](auto& f) { f.ownerPause.cause = "owner_gpu"; },
       "paused", Verdict::ok, "Paused: the owner is using the graphics card."},
      {"paused for a program, not in the log",
       [](auto& f) { f.ownerPause.cause = "owner_program"; }, "paused", Verdict::ok,
       "Paused: one of the owner's programs is running."},
      {"paused for the hours, not in the log",
       [](auto& f) { f.ownerPause.cause = "outside_work_hours"; }, "paused", Verdict::ok,
       "Paused: outside the work hours."},
      {"paused for a cause of a newer service",
       [](auto& f) { f.ownerPause.cause = "owner_battery"; }, "paused", Verdict::ok,
       "Paused for the owner (owner_battery)."},
      {"errors in the log",
       [](auto& f) {
         f.recentErrors = {{"2026-12-17T09:00:00Z", "media_register_failed: x"}};
       },
       "recent_errors", Verdict::warning, "1 recent error(s)"},
  };
  return cases;
}

TEST(Diagnosis, EachCheckSaysWhatIsWrongAndWhatToDo) {
  for (const auto& c : spoiledCases()) {
    SCOPED_TRACE(c.name);
    DiagnosisFacts facts = healthy();
    c.spoil(facts);
    const auto lines = judgeDiagnosis(facts);
    const DiagnosisLine* line = lineOf(lines, c.check);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->verdict, c.verdict) << line->says;
    EXPECT_NE(line->says.find(c.words), std::string::npos) << line->says;
    const DiagnosisLine* also = c.alsoChanges ? lineOf(lines, c.alsoChanges) : nullptr;
    EXPECT_EQ(diagnosisExitCode(lines),
              c.verdict == Verdict::problem || (also && also->verdict == Verdict::problem) ? 1 : 0);
    // Only the spoiled check changes, and those that read what it reads:
    // the clock the coordinator's answer, the models the model server, the
    // graphics card the heartbeat.
    for (const auto& other : lines) {
      if (other.check == c.check || other.check == "clock" || other.check == "models" ||
          (c.alsoChanges != nullptr && other.check == c.alsoChanges) ||
          (other.check == "gpu" && c.check == std::string("heartbeat"))) {
        continue;
      }
      EXPECT_EQ(other.verdict, Verdict::ok) << other.check << ": " << other.says;
    }
  }
}

TEST(DiagnosisLanguages, EverySentenceInEveryLanguageWithTheSamePlaceholders) {
  const auto& english = diagnosisLanguages[0].Sentences;
  for (std::size_t language = 0; language < diagnosisLanguages.size(); ++language) {
    const auto& table = diagnosisLanguages[language];
    SCOPED_TRACE(std::string(table.Code));
    EXPECT_EQ(table.Code, setupLanguages[language].Code);
    for (std::size_t i = 0; i < english.size(); ++i) {
      const auto& says = table.Sentences[i];
      EXPECT_EQ(says.Key, english[i].Key);
      EXPECT_FALSE(says.Text.empty()) << says.Key;
      EXPECT_EQ(diagnosisPlaceholders(says.Text), diagnosisPlaceholders(english[i].Text))
          << says.Key << ": " << says.Text;
    }
  }
}

// Every verdict of every check: its sentence is in the table, the line fills
// exactly that sentence's placeholders, and each language reads it whole.
TEST(DiagnosisLanguages, EveryVerdictOfEveryCheckHasItsWords) {
  std::set<std::string> reached;
  for (const auto& c : spoiledCases()) {
    SCOPED_TRACE(c.name);
    DiagnosisFacts facts = healthy();
    c.spoil(facts);
    for (const auto& line : judgeDiagnosis(facts)) {
      SCOPED_TRACE(line.sentence);
      reached.insert(line.sentence);
      std::vector<std::string> filled;
      for (const auto& [name, value] : line.values) filled.push_back(name);
      std::sort(filled.begin(), filled.end());
      EXPECT_EQ(filled, diagnosisPlaceholders(diagnosisSentence(0, line.sentence)));
      for (std::size_t language = 0; language < diagnosisLanguages.size(); ++language) {
        const std::string says = diagnosisSays(line, language);
        EXPECT_FALSE(says.empty());
        EXPECT_EQ(says.find('{'), std::string::npos) << says;
        if (language != 0) {
          // Only the names and figures it carries are the same as in English.
          EXPECT_NE(says, line.says) << setupLanguages[language].Code;
        }
      }
    }
  }
  for (const auto& says : diagnosisLanguages[0].Sentences) {
    const std::string_view key = says.Key;
    if (key.starts_with("verdict.") || key.starts_with("report.")) {
      continue;  // the report's frame, tested on its own
    }
    EXPECT_TRUE(reached.count(std::string(key))) << "no case says " << key;
  }
}

TEST(DiagnosisLanguages, TheOwnerReadsTheWindowsLanguageAndSupportReadsEnglish) {
  EXPECT_EQ(diagnosisLanguageFor("th", 9), setupLanguageIndex("th"));
  EXPECT_EQ(diagnosisLanguageFor(std::nullopt, 0x0411), setupLanguageIndex("ja"));
  EXPECT_EQ(diagnosisLanguageFor("xx", 0x041E), setupLanguageIndex("th"));  // unknown code
  EXPECT_EQ(diagnosisLanguageFor("TH", 0x0C01), setupLanguageIndex("ar"));  // case counts
  EXPECT_EQ(diagnosisLanguageFor(std::nullopt, 0x0416), 0u);                // Portuguese

  DiagnosisFacts facts = healthy();
  facts.clockOffsetSeconds = 45;
  const auto lines = judgeDiagnosis(facts);
  const std::string thai = diagnosisText(facts, lines, setupLanguageIndex("th"));
  EXPECT_NE(thai.find("ผลการวินิจฉัย Tarvo Node, 2026-12-17T10:00:00Z"), std::string::npos);
  EXPECT_NE(thai.find("คำเตือน  clock: นาฬิกาของเครื่องนี้ช้าไป 45 วินาที"), std::string::npos) << thai;
  const std::string english = diagnosisText(facts, lines);
  EXPECT_NE(english.find("WARNING  clock: This computer's clock is 45 s behind."),
            std::string::npos)
      << english;

  const auto document = nlohmann::json::parse(diagnosisJSON(facts, lines));
  bool found = false;
  for (const auto& entry : document["checks"]) {
    if (entry["check"] != "clock") continue;
    found = true;
    EXPECT_EQ(entry["verdict"], "warning");
    EXPECT_EQ(entry["sentence"], "clock.behind_warning");
    EXPECT_EQ(entry["says"].get<std::string>().rfind("This computer's clock is 45 s behind.", 0),
              0u);
  }
  EXPECT_TRUE(found);
}

TEST(Diagnosis, EachGraphicsCardIsNamedWithItsMemoryAndWhatTheNodeDoesWithIt) {
  struct Case {
    const char* gpu;
    const char* sentence;
    const char* cards;
  } cases[] = {
      {"NVIDIA GeForce RTX 4070, 12282, 512, 3", "gpu.video", "NVIDIA GeForce RTX 4070, 12 GB"},
      {"NVIDIA GeForce GTX 1650, 4096, 0, 0", "gpu.images", "NVIDIA GeForce GTX 1650, 4 GB"},
      {"Quadro P620, 1536, 0, 0", "gpu.language_only", "Quadro P620, 1.5 GB"},
      {"NVIDIA GeForce RTX 3060 Laptop GPU, 6144, 0, 0\r\nNVIDIA RTX A5000, 24564, 0, 0",
       "gpu.video", "NVIDIA GeForce RTX 3060 Laptop GPU, 6 GB; NVIDIA RTX A5000, 24 GB"},
      {"NVIDIA Odd, [N/A], 0, 0", "gpu.language_only", "NVIDIA Odd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gpu);
    DiagnosisFacts facts = healthy();
    facts.heartbeatGPU = c.gpu;
    const auto lines = judgeDiagnosis(facts);
    const DiagnosisLine* line = lineOf(lines, "gpu");
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->verdict, Verdict::ok);
    EXPECT_EQ(line->sentence, c.sentence);
    EXPECT_EQ(line->says.rfind(std::string("Graphics: ") + c.cards + ". ", 0), 0u) << line->says;
  }
  EXPECT_EQ(memoryInWords(512), "512 MB");
  EXPECT_EQ(memoryInWords(1024), "1 GB");
  EXPECT_EQ(memoryInWords(8192), "8 GB");
  EXPECT_EQ(memoryInWords(10240 + 512), "10.5 GB");
}

TEST(Diagnosis, TheStatusSaysHowFarTheMediaDownloadsCame) {
  EXPECT_EQ(mediaDownloadsStatusLine({}), "");
  const std::vector<MediaDownloadUnderWay> downloads{
      {"a", {"", 966367641, 1610612736, "", 0, 0}},  // 0.9 of 1.5 GB
      {"b", {"", 322122547, 0, "", 0, 0}},           // 0.3 GB, length unknown
      {"c", {"", 0, 322122548, "", 0, 0}},           // just begun
  };
  EXPECT_EQ(mediaDownloadsStatusLine(downloads), "Media models: downloading 1.2 of 2.1 GB");
  EXPECT_EQ(bytesOfTotalInWords(12u << 20, 48u << 20), "12 of 48 MB");
  EXPECT_EQ(bytesInWords(812 * 1024), "812 KB");
}

TEST(Diagnosis, ANodeWithoutMediaShowsNoMediaLines) {
  DiagnosisFacts facts = healthy();
  facts.mediaNode = false;
  for (const auto& line : judgeDiagnosis(facts)) {
    EXPECT_FALSE(line.check.starts_with("media")) << line.check;
  }
}

TEST(Diagnosis, TheLogsLastDistinctErrorsAndTheTunnelsLastWord) {
  const std::string log =
      "2026-12-17T09:00:00Z node_agent_start\n"
      "2026-12-17T09:00:01Z media_register_failed: HTTP 502\n"
      "2026-12-17T09:00:02Z heartbeat sent\n"
      "2026-12-17T09:00:03Z ollama pull failed: disk full\n"
      "2026-12-17T09:00:04Z media_register_failed: HTTP 502\n"
      "2026-12-17T09:00:05Z invitation_untrusted: state\\invite.json\n"
      "2026-12-17T09:00:06Z Cloudflare Tunnel ready: https://a.trycloudflare.com\n"
      "2026-12-17T09:00:07Z Registered this node's image-generation endpoint with the "
      "Coordinator.\n"
      "2026-12-17T09:00:08Z Cloudflare Tunnel ready: https://b.trycloudflare.com\n";
  auto errors = recentLogErrors(log, 5);
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0].text, "ollama pull failed: disk full");
  EXPECT_EQ(errors[1].timeUTC, "2026-12-17T09:00:04Z");  // the latest of the repeated one
  EXPECT_EQ(errors[1].text, "media_register_failed: HTTP 502");
  EXPECT_EQ(errors[2].text, "invitation_untrusted: state\\invite.json");
  EXPECT_EQ(recentLogErrors(log, 1).size(), 1u);
  EXPECT_TRUE(recentLogErrors("", 5).empty());

  EXPECT_TRUE(tunnelRegisteredInLog(log, "https://a.trycloudflare.com"));
  EXPECT_FALSE(tunnelRegisteredInLog(log, "https://b.trycloudflare.com"));
  EXPECT_FALSE(tunnelRegisteredInLog(log, ""));
}

// The computer's time zone for the life of one test: localtime_r reads TZ
// again only after tzset.
class TimeZone {
 public:
  explicit TimeZone(const char* zone) {
    if (const char* was = std::getenv("TZ")) saved = was;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~TimeZone() {
    if (saved) {
      ::setenv("TZ", saved->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  TimeZone(const TimeZone&) = delete;
  TimeZone& operator=(const TimeZone&) = delete;

 private:
  std::optional<std::string> saved;
};

// An agent log of a node that stood aside for a program, came back, and is
// aside again since the line that each case appends.
std::string agentLogPausedBy(const std::string& pauseLine) {
  return "2026-12-17T06:00:00Z node_agent_start\n"
         "2026-12-17T06:10:00Z owner_pause: owner_program steam.exe\n"
         "2026-12-17T06:40:00Z owner_resume: idle for 300 s\n" +
         pauseLine +
         "\n"
         "2026-12-17T07:02:15Z media_register_failed: HTTP 502\n";
}

std::string lineHolding(const std::string& text, const std::string& part) {
  const auto at = text.find(part);
  if (at == std::string::npos) return "";
  const auto start = text.rfind('\n', at) + 1;  // npos + 1 is the first line
  return text.substr(start, text.find('\n', at) - start);
}

TEST(OwnerPause, TheOwnerReadsWhySinceWhenInTheirLanguageAndTheExitCodeStaysSuccess) {
  const TimeZone bangkok("Asia/Bangkok");
  struct Case {
    const char* paused;
    const char* logged;  // the agent log's line of the pause
    const char* language;
    const char* says;  // empty: no line
  } cases[] = {
      {"owner_gpu", "2026-12-17T07:02:00Z owner_pause: owner_gpu RTX 4070 at 95 %", "en",
       "Paused since 14:02: the owner is using the graphics card (RTX 4070 at 95 %)."},
      {"owner_gpu", "2026-12-17T07:02:00Z owner_pause: owner_gpu RTX 4070 at 95 %", "th",
       "หยุดชั่วคราวตั้งแต่ 14:02: เจ้าของเครื่องกำลังใช้การ์ดจอ (RTX 4070 at 95 %)"},
      {"owner_program", "2026-12-17T07:02:00Z owner_pause: owner_program game.exe", "en",
       "Paused since 14:02: the owner's program game.exe is running."},
      {"owner_program", "2026-12-17T07:02:00Z owner_pause: owner_program game.exe", "th",
       "หยุดชั่วคราวตั้งแต่ 14:02: โปรแกรม game.exe ของเจ้าของเครื่องกำลังทำงาน"},
      {"outside_work_hours", "2026-12-17T15:00:00Z owner_pause: outside_work_hours 22:00-08:00",
       "en", "Paused since 22:00: outside the work hours 22:00-08:00."},
      {"outside_work_hours", "2026-12-17T15:00:00Z owner_pause: outside_work_hours 22:00-08:00",
       "de", "Pausiert seit 22:00: außerhalb der Arbeitszeit 22:00-08:00."},
      {"", "2026-12-17T07:02:00Z owner_resume: idle for 300 s", "en", ""},
      {"", "2026-12-17T07:02:00Z owner_pause: owner_gpu RTX 4070 at 95 %", "th", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.paused) + " in " + c.language);
    DiagnosisFacts facts = healthy();
    facts.ownerPause = ownerPauseFacts(c.paused, agentLogPausedBy(c.logged));
    const auto lines = judgeDiagnosis(facts);
    EXPECT_EQ(diagnosisExitCode(lines), 0);
    const auto language = setupLanguageIndex(c.language);
    const std::string text = diagnosisText(facts, lines, language);
    const std::string line = lineHolding(text, "paused: ");
    const auto document = nlohmann::json::parse(diagnosisJSON(facts, lines));
    EXPECT_EQ(document["exit_code"], 0);
    if (*c.says == '\0') {
      EXPECT_EQ(line, "") << text;
      EXPECT_FALSE(document.contains("paused"));
      EXPECT_FALSE(document.contains("paused_since"));
      continue;
    }
    EXPECT_TRUE(line.starts_with(std::string(diagnosisSentence(language, "verdict.ok")) + " "))
        << line;
    EXPECT_TRUE(line.ends_with(std::string("paused: ") + c.says)) << line;
    // Support reads the cause by its key and the time in UTC.
    EXPECT_EQ(document["paused"], c.paused);
    EXPECT_EQ(document["paused_since"], std::string(c.logged).substr(0, 20));
  }
}

TEST(OwnerPause, TheSinceTimeIsTheComputersLocalTime) {
  const std::string log =
      agentLogPausedBy("2026-12-17T07:02:00Z owner_pause: owner_gpu RTX 4070 at 95 %");
  struct Case {
    const char* zone;
    const char* since;
  } cases[] = {{"UTC", "07:02"}, {"Asia/Bangkok", "14:02"}, {"America/New_York", "02:02"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone);
    const TimeZone zone(c.zone);
    const OwnerPauseFacts pause = ownerPauseFacts("owner_gpu", log);
    EXPECT_EQ(pause.sinceUTC, "2026-12-17T07:02:00Z");
    EXPECT_EQ(pause.sinceLocal, c.since);
    EXPECT_EQ(pause.detail, "RTX 4070 at 95 %");
  }
}

// The log's last word on the pause is the one that counts; when it does not
// tell this pause, the owner reads the cause without a time.
TEST(OwnerPause, APauseTheLogDoesNotTellIsSaidWithoutItsTime) {
  const TimeZone bangkok("Asia/Bangkok");
  struct Case {
    const char* name;
    std::string log;
  } cases[] = {
      {"resumed since the last pause line",
       agentLogPausedBy("2026-12-17T07:02:00Z owner_pause: owner_gpu RTX 4070 at 95 %\n"
                        "2026-12-17T07:10:00Z owner_resume: idle for 300 s")},
      {"the last pause line names another cause",
       agentLogPausedBy("2026-12-17T07:02:00Z owner_pause: owner_program game.exe")},
      {"no pause line", "2026-12-17T06:00:00Z node_agent_start\n"},
      {"an empty log", ""},
      {"a pause line without its detail", "2026-12-17T07:02:00Z owner_pause: owner_gpu \n"},
      {"a pause line without a time", "garbled owner_pause: owner_gpu RTX 4070 at 95 %\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const OwnerPauseFacts pause = ownerPauseFacts("owner_gpu", c.log);
    EXPECT_EQ(pause.cause, "owner_gpu");
    EXPECT_EQ(pause.sinceUTC, "");
    DiagnosisFacts facts = healthy();
    facts.ownerPause = pause;
    const auto lines = judgeDiagnosis(facts);
    const DiagnosisLine* line = lineOf(lines, "paused");
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->says, "Paused: the owner is using the graphics card.");
  }
}

TEST(OwnerPause, AHeartbeatTooOldToSpeakForTheServiceSaysNoPause) {
  DiagnosisFacts facts = healthy();
  facts.ownerPause = {"owner_gpu", "RTX 4070 at 95 %", "2026-12-17T07:02:00Z", "14:02"};
  facts.heartbeatAgeSeconds = 600;
  const auto lines = judgeDiagnosis(facts);
  EXPECT_EQ(lineOf(lines, "paused"), nullptr);
  EXPECT_FALSE(nlohmann::json::parse(diagnosisJSON(facts, lines)).contains("paused"));
}

class OwnerPauseStatus : public testing::FakeTools {
 protected:
  void SetUp() override {
    FakeTools::SetUp();
    tool("sc.exe", "echo '        STATE              : 4  RUNNING'");
  }
  void heartbeat(const std::string& paused, std::chrono::seconds age = std::chrono::seconds(5)) {
    state h;
    h.UTC = rfc3339(std::chrono::system_clock::now() - age);
    h.Ollama = "ready";
    h.GPU = "NVIDIA GeForce RTX 4070, 12282, 512, 95";
    h.Paused = paused;
    spit(statePath(), serializeState(h));
  }
  const TimeZone bangkok{"Asia/Bangkok"};
};

TEST_F(OwnerPauseStatus, TheStatusSaysWhySinceWhenInTheOwnersLanguage) {
  const std::string gpuLine = "2026-12-17T07:02:00Z owner_pause: owner_gpu RTX 4070 at 95 %";
  struct Case {
    const char* name;
    const char* paused;
    std::string log;
    std::string rotatedLog;  // agent.log.old
    const char* language;
    const char* says;  // the line after the GPU's; empty: none
  } cases[] = {
      {"the card, in Thai", "owner_gpu", agentLogPausedBy(gpuLine), "", "th",
       "หยุดชั่วคราวตั้งแต่ 14:02: เจ้าของเครื่องกำลังใช้การ์ดจอ (RTX 4070 at 95 %)"},
      {"a program, in English", "owner_program",
       agentLogPausedBy("2026-12-17T07:02:00Z owner_pause: owner_program game.exe"), "", "en",
       "Paused since 14:02: the owner's program game.exe is running."},
      {"the hours, the pause before the log's rotation", "outside_work_hours",
       "2026-12-17T16:00:00Z heartbeat sent\n",
       "2026-12-17T15:00:00Z owner_pause: outside_work_hours 22:00-08:00\n", "en",
       "Paused since 22:00: outside the work hours 22:00-08:00."},
      {"no pause line", "owner_gpu", "", "", "en", "Paused: the owner is using the graphics card."},
      {"at work", "", agentLogPausedBy(gpuLine), "", "en", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    heartbeat(c.paused);
    spit(agentLogPath(), c.log);
    spit(agentLogPath() + ".old", c.rotatedLog);
    spit(setupRequestPath(setupRequestLanguage), c.language);
    const std::string text = statusText();
    const std::string gpu = "GPU: NVIDIA GeForce RTX 4070, 12282, 512, 95\n";
    const std::string after = *c.says == '\0' ? "\n" : std::string(c.says) + "\n\n";
    EXPECT_NE(text.find(gpu + after), std::string::npos) << text;
  }
}

TEST_F(OwnerPauseStatus, AStaleHeartbeatSaysNoPause) {
  heartbeat("owner_gpu", std::chrono::seconds(300));
  spit(agentLogPath(),
       agentLogPausedBy("2026-12-17T07:02:00Z owner_pause: owner_gpu RTX 4070 at 95 %"));
  const std::string text = statusText();
  EXPECT_EQ(text.find("Paused"), std::string::npos) << text;
}

TEST(SupportReport, SecretsAreRemovedAndAddressesMasked) {
  const std::string token(64, 'a');
  const std::string key = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  const std::vector<std::string> secrets{token, key, "invitation-token-XYZ-1234567890",
                                         "owner@example.com"};
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  } cases[] = {
      {"the token", "Authorization: Bearer " + token, "Authorization: Bearer [removed]"},
      {"the key in capitals",
       "shared_secret=0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF",
       "shared_secret=[removed]"},
      {"the invitation's token", "token invitation-token-XYZ-1234567890 read",
       "token [removed] read"},
      {"the owner's address", "pairing for Owner@Example.com", "pairing for o***@example.com"},
      {"another address", "to amy.lee@mail.example.org", "to a***@mail.example.org"},
      {"a signature", "X-Node-Signature: " + std::string(64, 'f'), "X-Node-Signature: [removed]"},
      {"a one-time password", "verify-otp code 123456 sent", "verify-otp code [removed] sent"},
      {"a number that is no password", "pulled 123456 bytes", "pulled 123456 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redactForReport(c.text, secrets), c.expected);
  }
}

TEST(SupportReport, AnArchiveIsReadBackAndOneWithASecretIsCaught) {
  const std::vector<std::string> secrets{"s3cret-token-value", "owner@example.com"};
  auto clean = zipArchiveBytes({{"a.txt", "nothing here"}, {"b/c.txt", std::string(100000, 'z')}});
  ASSERT_TRUE(clean);
  EXPECT_EQ(entryHoldingSecret(*clean, secrets), "");
  auto zip = openZipMemory(*clean);
  ASSERT_TRUE(zip);
  ASSERT_EQ(zip->entries.size(), 2u);
  EXPECT_EQ(zip->entries[1].name, "b/c.txt");
  EXPECT_EQ(zip->entries[1].method, 8);  // deflated
  EXPECT_LT(clean->size(), 2000u);

  auto leaking = zipArchiveBytes({{"a.txt", "nothing"}, {"log.txt", "x S3CRET-TOKEN-value y"}});
  ASSERT_TRUE(leaking);
  EXPECT_EQ(entryHoldingSecret(*leaking, secrets), "log.txt");
  EXPECT_NE(entryHoldingSecret("not a zip", secrets), "");
}

TEST(SupportReport, TheWorkerSignatureIsHmacSha256) {
  // RFC 4231, test case 2.
  EXPECT_EQ(hmacSha256Hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // A key longer than the block is hashed first (test case 6).
  EXPECT_EQ(hmacSha256Hex(std::string(131, '\xaa'),
                          "Test Using Larger Than Block-Size Key - Hash Key First"),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

}  // namespace
}  // namespace tarvo
