// The native setup window of the Windows build.
#pragma once

#include <string>

#include "platform/error.hpp"

namespace tarvo {

// Builds the window for the session in stateDir, runs its message loop and
// returns once the window has been destroyed.
Status runNativeSetupWindow(const std::string& stateDir);

}  // namespace tarvo
