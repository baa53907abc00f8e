#include "coordinator/cloud.hpp"

#include <mutex>
#include <shared_mutex>

#include "foundation/files.hpp"
#include "foundation/paths.hpp"
#include "inference/model_catalog.hpp"

namespace tarvo {

namespace {

struct cloudRuntime {
  bool enrolled = false;
  bool jobsEnabled = false;
};

std::shared_mutex runtimeLock;
cloudRuntime runtime;

}  // namespace

std::string cloudFilePath() {
  return joinPath({configDir(), "cloud.json"});
}

bool hasCloudConfigFile() {
  return fileExists(cloudFilePath()) || fileExists(cloudFilePath() + ".new");
}

std::pair<bool, bool> cloudRuntimeStatus() {
  std::shared_lock lock(runtimeLock);
  return {runtime.enrolled, runtime.jobsEnabled};
}

void setCloudRuntime(bool enrolled, bool jobsEnabled) {
  std::unique_lock lock(runtimeLock);
  runtime = {enrolled, enrolled && jobsEnabled};
}

// Until the identity store and the invitation channel exist, no identity ever
// validates and no invitation ever loads, so these report the unenrolled node.
bool isNodeEnrolled() {
  return hasCloudConfigFile() && cloudRuntimeStatus().first;
}

bool nodeJobsEnabled() {
  auto [enrolled, jobs] = cloudRuntimeStatus();
  // The model server is asked last, only when the flags allow jobs at all.
  return hasCloudConfigFile() && enrolled && jobs && anyCloudModelReady();
}

std::string nodeWalletStatus() {
  return "not_linked";
}

}  // namespace tarvo
