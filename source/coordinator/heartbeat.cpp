#include "coordinator/heartbeat.hpp"

#include <fmt/printf.h>

#include <chrono>

#include "coordinator/cloud.hpp"
#include "coordinator/cloud_hooks.hpp"
#include "coordinator/cloud_request.hpp"
#include "foundation/agent_log.hpp"
#include "foundation/hardware.hpp"

namespace tarvo {

Hook<void(std::int64_t)> startEnsureMediaRuntime;
Hook<void(const cloudState&)> startRegisterMediaNode;

namespace {

using namespace std::chrono_literals;

constexpr auto pairStatusTimeout = 9s;
constexpr auto heartbeatTimeout = 15s;

// The pair-status answer confirms this very node as active: its jobs flag,
// and the wallet state the coordinator holds.
struct PairStatus {
  bool jobsEnabled = false;
  std::string walletState;
};

std::optional<PairStatus> confirmedActive(const std::string& body, const std::string& nodeID) {
  auto document = json::parse(body);
  if (!document || !document->is_object()) return std::nullopt;
  bool ok = false;
  std::string state, answeredNode;
  PairStatus status;
  if (!json::readBool(*document, "ok", ok) || !json::readString(*document, "state", state) ||
      !json::readString(*document, "node_id", answeredNode) ||
      !json::readString(*document, "wallet_state", status.walletState) ||
      !json::readBool(*document, "jobs_enabled", status.jobsEnabled)) {
    return std::nullopt;
  }
  if (!ok || state != "active" || answeredNode.empty() || answeredNode != nodeID) {
    return std::nullopt;
  }
  return status;
}

// Steps 1-5: the identity, its confirmation, the flags, the stored state.
std::optional<std::pair<cloudState, PairStatus>> confirmPairing() {
  // Every failure of the check lowers both flags and leaves one line.
  auto lowered = [](const std::string& line) {
    setCloudRuntime(false, false);
    appendLog(line);
    return std::nullopt;
  };
  auto state = cloudConfig();
  if (!state) return lowered("cloud_config_" + cloudConfigErrorCode(state.error()));
  auto answer = cloudRequest("/tarvo/node/api/pair/status", state->Token, json::Json::object(),
                             pairStatusTimeout);
  if (!answer) return lowered("cloud_pair_status_request_failed");
  if (answer->status != 200) {
    return lowered(fmt::sprintf("cloud_pair_status_http_%d", answer->status));
  }
  auto status = confirmedActive(answer->body, state->NodeID);
  if (!status) return lowered("cloud_pair_status_not_active_or_mismatched");
  setCloudRuntime(true, status->jobsEnabled);

  if (!state->Approved || state->WalletState != status->walletState) {
    auto saved = updateCloud(state->NodeID, [&](cloudState& stored) {
      stored.Approved = true;
      stored.WalletState = status->walletState;
    });
    if (saved) {
      state = std::move(saved);
    } else {
      appendLog("cloud_state_persist_failed");
    }
  }
  return std::make_pair(std::move(*state), std::move(*status));
}

}  // namespace

json::Json cloudHeartbeatBody(bool jobsEnabled) {
  json::Json models = json::Json::array();
  json::Json inventory = json::Json::array();
  if (cloudModelReady()) {
    auto records = cloudInventory();
    if (records) {
      for (const auto& record : *records) {
        models.push_back(record.Name);
        inventory.push_back(json::Json(inventoryJson(record)));
      }
    } else {
      inventory = nullptr;
    }
  }
  std::string gpu = cloudGPUStatus();
  auto [totalMB, availableMB] = memoryStatusMB();
  return {
      {"models", models},
      {"model_inventory", inventory},
      {"accepting", jobsEnabled && !models.empty()},
      {"gpu", gpu},
      {"logical_cpu", cloudCPUCount()},
      {"vram_mb", vramMBFromGPU(gpu)},
      {"ram_total_mb", totalMB},
      {"ram_available_mb", availableMB},
      {"video_capable", videoGenerationEligible(maxSingleGPUVRAMMB(gpu))},
  };
}

void cloudHeartbeatOnly() {
  auto confirmed = confirmPairing();
  if (!confirmed) return;
  const cloudState& state = confirmed->first;

  json::Json body = cloudHeartbeatBody(confirmed->second.jobsEnabled);
  auto answer = cloudRequest("/tarvo/node/api/heartbeat", state.Token, body, heartbeatTimeout);
  if (!answer) {
    appendLog("cloud_heartbeat_request_failed");
    return;
  }
  if (answer->status != 200) {
    appendLog(fmt::sprintf("cloud_heartbeat_http_%d", answer->status));
    return;
  }
  if (!cloudResponseOK(answer->body)) {
    appendLog("cloud_heartbeat_response_invalid");
    return;
  }
  appendLog("cloud_heartbeat_acknowledged");
  if (startEnsureMediaRuntime.bound())
    startEnsureMediaRuntime(maxSingleGPUVRAMMB(body["gpu"].get<std::string>()));
  if (startRegisterMediaNode.bound()) startRegisterMediaNode(state);
}

}  // namespace tarvo
