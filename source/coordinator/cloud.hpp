// The node's coordinator state as the rest of the agent sees it: the runtime
// flags that the coordinator heartbeat maintains in the service's memory and
// the summaries shown in the heartbeat file and the status report.
#pragma once

#include <string>
#include <utility>

#include "coordinator/cloud_state.hpp"

namespace tarvo {

// The runtime flags (enrolled, jobsEnabled), read and written together; jobs
// are never enabled for a node that is not enrolled.
std::pair<bool, bool> cloudRuntimeStatus();
void setCloudRuntime(bool enrolled, bool jobsEnabled);

// isNodeEnrolled and nodeJobsEnabled from one reading of the flags, for a
// report that shows both: it can never say jobs enabled but not enrolled.
struct nodeFlags {
  bool enrolled = false;
  bool jobsEnabled = false;
};
nodeFlags nodeRuntimeFlags();

bool isNodeEnrolled();
bool nodeJobsEnabled();
std::string nodeWalletStatus();

}  // namespace tarvo
