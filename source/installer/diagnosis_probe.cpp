// What the diagnosis learns of this machine. Every probe is short: the whole
// run stays well within half a minute even when everything it asks is down.
#include <fmt/format.h>

#include <chrono>
#include <limits>

#include "coordinator/cloud_request.hpp"
#include "coordinator/cloud_state.hpp"
#include "foundation/command_runner.hpp"
#include "foundation/digest.hpp"
#include "foundation/files.hpp"
#include "foundation/hardware.hpp"
#include "foundation/owner_email.hpp"
#include "foundation/paths.hpp"
#include "foundation/time_format.hpp"
#include "inference/model_catalog.hpp"
#include "inference/model_policy.hpp"
#include "inference/ollama_client.hpp"
#include "inference/ollama_probe.hpp"
#include "installer/diagnosis.hpp"
#include "media/media_paths.hpp"
#include "media/media_processes.hpp"
#include "media/media_yield.hpp"
#include "platform/elevation.hpp"
#include "platform/net.hpp"
#include "platform/text.hpp"
#include "service/local_heartbeat.hpp"

namespace tarvo {

namespace {

using namespace std::chrono_literals;

constexpr auto coordinatorPatience = 8s;
constexpr auto workerPatience = 3s;
constexpr std::size_t logTailBytes = 2u << 20;

// What reading a private file gave, from the error's kind.
Access accessOf(const Error& error) {
  return is(error, ErrorKind::accessDenied) ? Access::denied : Access::missing;
}

// "Thu, 17 Dec 2026 14:30:00 GMT", the one form HTTP servers send.
std::optional<SystemTime> parseHttpDate(std::string_view text) {
  static constexpr std::string_view months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto comma = text.find(", ");
  if (comma == std::string_view::npos) return std::nullopt;
  text.remove_prefix(comma + 2);
  if (text.size() < 24) return std::nullopt;
  auto number = [&](std::size_t at, std::size_t length) -> int {
    int value = 0;
    for (std::size_t i = at; i < at + length; ++i) {
      if (text[i] < '0' || text[i] > '9') return -1;
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  int month = -1;
  for (int i = 0; i < 12; ++i) {
    if (text.substr(3, 3) == months[i]) month = i + 1;
  }
  const int day = number(0, 2), year = number(7, 4), hour = number(12, 2), minute = number(15, 2),
            second = number(18, 2);
  if (month < 0 || day < 0 || year < 0 || hour < 0 || minute < 0 || second < 0) {
    return std::nullopt;
  }
  return parseRfc3339(
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, month, day, hour, minute, second));
}

void probeCoordinator(DiagnosisFacts& f, const std::string& token) {
  platform::HttpRequest request;
  request.method = "POST";
  request.url = cloudOrigin() + "/tarvo/node/api/pair/status";
  request.body = "{}";
  request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  if (!token.empty()) request.headers.emplace_back("Authorization", "Bearer " + token);
  const HttpClient client = clientWithoutRedirects(coordinatorPatience);
  const auto began = std::chrono::steady_clock::now();
  std::optional<std::string> date;
  auto answer = httpSend(
      client, request, [](std::string_view) { return true; },
      [&](const platform::HttpResponse& response) {
        date = response.header("Date");
        return true;
      });
  const auto arrived = std::chrono::system_clock::now();
  f.coordinatorMilliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - began)
                                  .count();
  if (!answer) {
    f.coordinatorError = answer.error().text;
    const std::string lower = toLower(f.coordinatorError);
    f.certificateRefused = lower.find("certificate") != std::string::npos ||
                           lower.find("ssl") != std::string::npos ||
                           lower.find("secure connection") != std::string::npos;
    return;
  }
  f.coordinatorAnswered = true;
  f.coordinatorStatus = answer->status;
  if (auto theirs = date ? parseHttpDate(*date) : std::nullopt) {
    f.clockOffsetSeconds =
        std::chrono::duration_cast<std::chrono::seconds>(*theirs - arrived).count();
  }
}

void probeModels(DiagnosisFacts& f) {
  f.modelServerAnswering = ollamaReady();
  if (f.modelServerAnswering) {
    if (auto inventory = ollamaModelInventory()) {
      for (const auto& model : *inventory) f.modelsPresent.push_back(model.Name);
    }
  }
  f.modelsQualified = qualifiedModelNames();
}

void probeDisk(DiagnosisFacts& f) {
  // Before the first installation the data root is not there yet: the
  // drive it will be on is asked instead.
  auto where = fsPath(appRoot());
  while (where.has_parent_path() && where.parent_path() != where &&
         !pathExists(pathText(where)).value_or(false)) {
    where = where.parent_path();
  }
  f.freeDiskMB = freeDiskSpaceMB(pathText(where));
  const std::int64_t gpuMB = vramMBFromGPU(f.heartbeatGPU);
  const std::int64_t ramMB = memoryStatusMB().first;
  for (const auto& row :
       automaticModelCandidates(gpuMB, ramMB, std::numeric_limits<std::int64_t>::max())) {
    if (row.MinDiskMB > f.neededDiskMB) {
      f.neededDiskMB = row.MinDiskMB;
      f.largestModel = row.Name;
    }
  }
}

void probeMedia(DiagnosisFacts& f, const std::string& logText) {
  f.mediaNode = pathExists(mediaRoot()).value_or(false);
  if (!f.mediaNode) return;
  f.mediaReady = fileExists(mediaReadyMarker());
  f.downloads = mediaDownloadsUnderWay(std::chrono::system_clock::now());
  if (!f.mediaReady) return;
  f.companions = recordedMediaCompanions();
  for (int port : {8188, 18782}) {
    auto holder = platform::loopbackListener(port);
    f.portHolders[port] = holder ? *holder : std::nullopt;
  }
  if (auto url = readFileCapped(mediaTunnelURLPath(), 4096)) {
    f.tunnelURL = std::string(trimSpace(*url));
  }
  f.tunnelRegistered = tunnelRegisteredInLog(logText, f.tunnelURL);
  auto key = readFileCapped(mediaSharedKeyPath(), 4096);
  if (!key) {
    f.mediaKey = accessOf(key.error());
    f.workerHealthError = "the node's key could not be read";
    return;
  }
  f.mediaKey = Access::present;
  auto answer = httpSendText(clientWithoutRedirects(workerPatience),
                             workerHealthRequest(trimSpace(*key)), 65536);
  if (!answer) {
    f.workerHealthError = answer.error().text;
  } else {
    f.workerHealthStatus = answer->status;
  }
}

}  // namespace

OwnerPauseFacts readOwnerPause(std::string_view paused) {
  if (paused.empty()) return ownerPauseFacts(paused, "");
  return ownerPauseFacts(paused, readFileTail(agentLogOldPath(), logTailBytes) + "\n" +
                                     readFileTail(agentLogPath(), logTailBytes));
}

DiagnosisFacts gatherDiagnosisFacts() {
  DiagnosisFacts f;
  const auto now = std::chrono::system_clock::now();
  f.timeUTC = rfc3339(now);
  f.administrator = platform::isUserAnAdmin();
  f.serviceInstalled = existsService(serviceName);
  f.serviceRunning = f.serviceInstalled && serviceIsRunning(serviceName);

  if (auto text = readFileCapped(statePath(), 1 << 20); !text) {
    f.heartbeat = accessOf(text.error());
  } else if (auto record = parseState(*text)) {
    f.heartbeat = Access::present;
    f.heartbeatGPU = record->GPU;
    f.ownerPause = readOwnerPause(record->Paused);
    if (auto written = parseRfc3339(record->UTC)) {
      f.heartbeatAgeSeconds =
          std::chrono::duration_cast<std::chrono::seconds>(now - *written).count();
    }
  }

  std::string token;
  if (auto text = readFileCapped(cloudFile(), 1 << 20); !text) {
    f.identity = accessOf(text.error());
  } else if (auto cloud = parseCloudState(*text); cloud && validateCloudState(&*cloud)) {
    f.identity = Access::present;
    f.approved = cloud->Approved;
    f.walletState = cloud->WalletState;
    f.maskedEmail =
        !cloud->MaskedEmail.empty() ? cloud->MaskedEmail : maskOwnerEmail(cloud->OwnerEmail);
    token = cloud->Token;
  }
  probeCoordinator(f, token);
  probeModels(f);
  probeDisk(f);
  const std::string logText = readFileTail(agentLogPath(), logTailBytes);
  probeMedia(f, logText);
  f.recentErrors = recentLogErrors(logText, 5);
  return f;
}

}  // namespace tarvo
