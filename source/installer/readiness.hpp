// After the pairing request: the wait for the owner's confirmation and wallet
// link, and the automatic acceptance check that proves the installation.
#pragma once

#include <chrono>
#include <string>

#include "coordinator/cloud_state.hpp"
#include "foundation/time_format.hpp"
#include "platform/error.hpp"
#include "service/local_heartbeat.hpp"

namespace tarvo {

struct automaticAcceptanceResult {
  std::string NodeID;
  std::string Owner;
  std::string WalletState;
  std::string WalletShort;
  std::string ServiceRestart;
  bool IdentityPreserved = false;
  std::string Heartbeat;
  std::string AcceptedUTC;
};

std::string acceptancePath();
std::string serializeAcceptance(const automaticAcceptanceResult& result);

bool nodeReadyFromHeartbeat(SystemTime now);
Status awaitNodeReady(std::chrono::milliseconds timeout);

Status readHeartbeatState(state& record);
Status waitServiceState(bool wantRunning, std::chrono::milliseconds timeout);
Status waitReadyHeartbeatAfter(SystemTime after, const std::string& installID,
                               std::chrono::milliseconds timeout);

Result<automaticAcceptanceResult> postAutomaticAcceptance(const cloudState& c);
Result<automaticAcceptanceResult> runAutomaticAcceptance();

}  // namespace tarvo
