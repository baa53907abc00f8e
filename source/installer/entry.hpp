// The run modes of the one executable.
#pragma once

#include <string>
#include <vector>

#include "platform/error.hpp"

namespace tarvo {

// Dispatches on the first argument (compared in lower case). Always 0.
int runMain(const std::vector<std::string>& args);

void gui();
void guiInstall();
Status elevate();
Status ensureNoHost();
bool isAdmin();

}  // namespace tarvo
