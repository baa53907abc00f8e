// The Python interpreter that runs the media worker and creates ComfyUI's
// virtual environment: one that is already there, or the official installer's.
#pragma once

#include <string>

#include "platform/error.hpp"

namespace tarvo {

// python.exe on the search path (not the Microsoft Store alias), else the
// newest of Python 3.12, 3.11, 3.10 in the usual install folders.
Result<std::string> findPythonForMedia();

// Installs Python 3.12 for all users when none is found.
Status ensurePythonForMedia();

}  // namespace tarvo
