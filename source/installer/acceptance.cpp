// The automatic acceptance check: a service restart, the same identity, an
// authenticated reconnect, and the coordinator's confirmation on record.
#include <fmt/printf.h>

#include <thread>

#include "coordinator/cloud_request.hpp"
#include "coordinator/cloud_state.hpp"
#include "foundation/agent_log.hpp"
#include "foundation/atomic_file.hpp"
#include "foundation/command_runner.hpp"
#include "foundation/files.hpp"
#include "foundation/json_read.hpp"
#include "foundation/paths.hpp"
#include "installer/entry.hpp"
#include "installer/readiness.hpp"
#include "installer/status_report.hpp"
#include "platform/file.hpp"
#include "platform/text.hpp"

namespace tarvo {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* acceptanceAgentVersion = "2.4.1-email-v1.2.11";
constexpr auto acceptanceRequestTimeout = 15s;
constexpr auto acceptancePatience = 90s;
constexpr auto acceptancePause = 5s;

std::optional<automaticAcceptanceResult> acceptedReply(const std::string& body,
                                                       const cloudState& c) {
  auto reply = json::parse(body);
  if (!reply || !reply->is_object()) return std::nullopt;
  bool ok = false;
  automaticAcceptanceResult result;
  if (!json::readBool(*reply, "ok", ok) || !json::readString(*reply, "node_id", result.NodeID) ||
      !json::readString(*reply, "owner", result.Owner) ||
      !json::readString(*reply, "wallet_state", result.WalletState) ||
      !json::readString(*reply, "wallet_short", result.WalletShort) ||
      !json::readString(*reply, "service_restart", result.ServiceRestart) ||
      !json::readBool(*reply, "identity_preserved", result.IdentityPreserved) ||
      !json::readString(*reply, "heartbeat", result.Heartbeat)) {
    return std::nullopt;
  }
  if (!ok || result.NodeID != c.NodeID || result.ServiceRestart != "passed" ||
      !result.IdentityPreserved || result.Heartbeat != "passed") {
    return std::nullopt;
  }
  result.AcceptedUTC = rfc3339(std::chrono::system_clock::now());
  return result;
}

}  // namespace

std::string acceptancePath() {
  return joinPath({stateDir(), "automatic-acceptance.json"});
}

std::string serializeAcceptance(const automaticAcceptanceResult& result) {
  json::OrderedJson document;
  document["node_id"] = result.NodeID;
  document["owner"] = result.Owner;
  document["wallet_state"] = result.WalletState;
  document["wallet_short"] = result.WalletShort;
  document["service_restart"] = result.ServiceRestart;
  document["identity_preserved"] = result.IdentityPreserved;
  document["heartbeat"] = result.Heartbeat;
  document["accepted_utc"] = result.AcceptedUTC;
  return json::indented(document);
}

Result<automaticAcceptanceResult> postAutomaticAcceptance(const cloudState& c) {
  const json::Json body = {{"node_id", c.NodeID},
                           {"agent_version", acceptanceAgentVersion},
                           {"service_restart", true},
                           {"identity_preserved", true}};
  const auto deadline = Clock::now() + acceptancePatience;
  int lastStatus = 0;
  std::string lastCode = "no_response";
  std::string lastRequestError;
  while (Clock::now() < deadline) {
    auto answer =
        cloudRequest("/tarvo/node/api/acceptance", c.Token, body, acceptanceRequestTimeout);
    lastStatus = answer ? answer->status : 0;
    if (!answer) {
      appendLog("automatic_acceptance_request_failed");
      lastRequestError = answer.error().text;
    } else {
      if (auto reply = json::parse(answer->body); reply && reply->is_object()) {
        std::string code;
        if (json::readString(*reply, "error", code) && !code.empty()) lastCode = code;
      }
      appendLog(
          fmt::sprintf("automatic_acceptance_http_%d_%s", lastStatus, escapeControl(lastCode)));
      if (answer->status == 200) {
        if (auto result = acceptedReply(answer->body, c)) return *result;
      }
    }
    if (lastStatus == 401 || lastStatus == 404) break;
    std::this_thread::sleep_for(acceptancePause);
  }
  if (lastRequestError.empty() || lastStatus != 0) {
    return fail(fmt::sprintf("Odoo automatic acceptance rejected the final check (HTTP %d, %s)",
                             lastStatus, lastCode));
  }
  return fail("automatic acceptance could not reach Odoo: " + lastRequestError);
}

Result<automaticAcceptanceResult> runAutomaticAcceptance() {
  if (!isAdmin()) return fail("automatic acceptance requires the elevated installer");
  auto c = cloudConfig();
  if (!c || !c->Approved) return fail("verified cloud identity is unavailable");
  state before;
  if (!readHeartbeatState(before) || !freshHeartbeat(std::chrono::system_clock::now(), before) ||
      before.InstallID.empty()) {
    return fail("pre-restart heartbeat is unavailable");
  }
  if (!equalFold(c->WalletState, "linked")) {
    return fail("Tarvo Wallet is not linked yet; setup will keep waiting automatically");
  }
  progress("STEP 8/9: กำลังตรวจสอบ Service, Node ID, Wallet และ Heartbeat อัตโนมัติ...");
  // Through mustCmd, so the owner reads sc.exe's own reason (a dependent
  // service, a pending control) and not just its exit status.
  if (auto stopped = mustCmd(15, "sc.exe", {"stop", serviceName}); !stopped) {
    return fail(wrap(stopped.error(), "automatic Service stop failed"));
  }
  if (auto step = waitServiceState(false, 45s); !step) return fail(step.error());
  const auto restartTime = std::chrono::system_clock::now();
  if (auto started = mustCmd(15, "sc.exe", {"start", serviceName}); !started) {
    return fail(wrap(started.error(), "automatic Service start failed"));
  }
  if (auto step = waitServiceState(true, 45s); !step) return fail(step.error());
  if (auto step = waitReadyHeartbeatAfter(restartTime, before.InstallID, 150s); !step) {
    return fail(step.error());
  }
  auto current = cloudConfig();
  if (!current || current->NodeID != c->NodeID || current->Token != c->Token) {
    return fail("Node identity changed during automatic reconnect check");
  }
  auto result = postAutomaticAcceptance(*current);
  if (!result) return result;
  if (auto written = writeFileAtomic(acceptancePath(), ".new", serializeAcceptance(*result));
      !written) {
    return fail(written.error());
  }
  progress(
      "AUTOMATIC_ACCEPTANCE_PASS: Service restart, Node identity and authenticated reconnect "
      "passed.");
  return result;
}

}  // namespace tarvo
