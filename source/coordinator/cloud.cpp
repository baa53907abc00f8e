// The runtime flags and summaries of the coordinator identity.
#include "coordinator/cloud.hpp"

#include <mutex>
#include <shared_mutex>

#include "coordinator/cloud_hooks.hpp"
#include "coordinator/invitation.hpp"

namespace tarvo {

namespace {

struct cloudRuntime {
  bool enrolled = false;
  bool jobsEnabled = false;
};

std::shared_mutex runtimeLock;
cloudRuntime runtime;

}  // namespace

std::pair<bool, bool> cloudRuntimeStatus() {
  std::shared_lock lock(runtimeLock);
  return {runtime.enrolled, runtime.jobsEnabled};
}

void setCloudRuntime(bool enrolled, bool jobsEnabled) {
  std::unique_lock lock(runtimeLock);
  runtime = {enrolled, enrolled && jobsEnabled};
}

// Without an identity file the node is enrolled only through an invitation,
// read from its file each time: the legacy channel keeps no runtime flags.
nodeFlags nodeRuntimeFlags() {
  if (!hasCloudConfigFile()) {
    auto record = loadInvitation();
    if (!record || !record->Enabled) return {};
    return {true, record->EnableJobs && cloudModelReady()};
  }
  auto [enrolled, jobs] = cloudRuntimeStatus();
  // The model server is asked last, only when the flags allow jobs at all.
  return {enrolled, enrolled && jobs && cloudModelReady()};
}

bool isNodeEnrolled() {
  if (!hasCloudConfigFile()) return inviteAvailable();
  return cloudRuntimeStatus().first;
}

bool nodeJobsEnabled() {
  return nodeRuntimeFlags().jobsEnabled;
}

std::string nodeWalletStatus() {
  auto state = cloudConfig();
  if (!state) return "not_linked";
  if (!state->WalletState.empty()) return state->WalletState;
  return "awaiting_owner_approval";
}

}  // namespace tarvo
