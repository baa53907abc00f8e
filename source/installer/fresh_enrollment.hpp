// Every installation enrols a brand-new node: what the previous installation
// left behind (the running service, processes holding its files, the whole
// data root, the identity files) is stopped or moved aside first.
#pragma once

#include <string>

#include "platform/error.hpp"

namespace tarvo {

Status stopExistingServiceForFreshEnrollment();
void killLingeringManagedOllama();
bool ollamaProcessRunning();
void restartExplorerForLockRecovery();

// The retired data root's new path; empty when there was none.
Result<std::string> retireOldDataFolder();

// The archive folder; raises freshEnrollmentActive and clears the runtime flags.
Result<std::string> archiveFreshEnrollmentState();

}  // namespace tarvo
