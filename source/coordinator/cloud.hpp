// The node's coordinator identity as the rest of the agent sees it: whether
// an identity file exists and the runtime flags that the coordinator
// heartbeat maintains in the service's memory.
#pragma once

#include <string>
#include <utility>

namespace tarvo {

std::string cloudFilePath();

// cloud.json or its ".new" scratch file exists.
bool hasCloudConfigFile();

// The runtime flags (enrolled, jobsEnabled).
std::pair<bool, bool> cloudRuntimeStatus();
void setCloudRuntime(bool enrolled, bool jobsEnabled);

bool isNodeEnrolled();
bool nodeJobsEnabled();
std::string nodeWalletStatus();

}  // namespace tarvo
