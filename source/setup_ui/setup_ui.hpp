// The setup window process ("--setup-ui FOLDER") and, for the installer, the
// setup session channel.
#pragma once

#include <string>

#include "platform/error.hpp"
#include "setup_ui/setup_requests.hpp"
#include "setup_ui/status_publish.hpp"
#include "setup_ui/window_start.hpp"

namespace tarvo {

// Runs the setup window for the session in stateDir until it is closed.
Status runSetupUI(const std::string& stateDir);

}  // namespace tarvo
