// A folder that cannot be moved because another program holds it, or
// something inside it, open: who holds it, and a move that Windows makes
// when it next starts, before any program can open the folder again.
#pragma once

#include <string>
#include <vector>

#include "platform/error.hpp"

namespace tarvo::platform {

// Whether a refused move may be another program's open handle. Windows: a
// sharing or lock violation, or access denied, which the rename of a
// folder gets while a file or folder below it is open. POSIX: EBUSY.
bool refusedAsHeld(const Error& error);

// The programs that hold the item or anything below it open, each as
// "name (process id)". Windows asks the Restart Manager (RmStartSession,
// RmRegisterResources with the item and what is below it, links not
// entered, RmGetList); POSIX has no such registry and names none.
std::vector<std::string> programsHolding(const std::string& path);

// Has Windows move the item when it next starts (MoveFileExW with
// MOVEFILE_DELAY_UNTIL_REBOOT; administrators only). POSIX: not supported.
Status moveAtRestart(const std::string& source, const std::string& destination);

// Takes back every move of `source` that moveAtRestart asked for, so that a
// folder made at that name since is not moved when Windows next starts.
// Nothing asked for is no error. POSIX: nothing to take back.
Status cancelMoveAtRestart(const std::string& source);

}  // namespace tarvo::platform
