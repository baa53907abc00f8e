// Every installation enrols a brand-new node: what the previous installation
// left behind (the running service, processes holding its files, the whole
// data root, the identity files) is stopped or moved aside first.
#pragma once

#include <string>

#include "platform/error.hpp"
#include "platform/hook.hpp"

namespace tarvo {

Status stopExistingServiceForFreshEnrollment();
void killLingeringManagedOllama();
bool ollamaProcessRunning();
void restartExplorerForLockRecovery();

// One attempt at renaming the data root aside, without waiting for a holder
// to let go (retireOldDataFolder paces its attempts); tests put a stand-in
// that refuses in its place.
extern Hook<Status(const std::string& from, const std::string& to)> retireRename;

// The retired data root's new path; empty when there was none. Ten renames
// 500 ms apart; then Explorer, which keeps a folder open while a window
// shows it, is restarted and ten more are tried.
Result<std::string> retireOldDataFolder();

// The archive folder; raises freshEnrollmentActive and clears the runtime flags.
Result<std::string> archiveFreshEnrollmentState();

}  // namespace tarvo
