#pragma once

#include <string>

#include "platform/error.hpp"

namespace tarvo::platform {

// Windows: IsUserAnAdmin. POSIX: effective uid 0.
bool isUserAnAdmin();

// Windows: ShellExecuteW with the "runas" verb, show command 1. POSIX: re-runs
// the program through "sudo -n" when sudo is on the search path. The error
// text is the system's description of why the relaunch was not granted.
Status shellExecuteRunas(const std::string& file, const std::string& parameters);

}  // namespace tarvo::platform
