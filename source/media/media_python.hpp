// The Python interpreter that runs the media worker and creates ComfyUI's
// virtual environment: one that is already there, or the official installer's.
#pragma once

#include <string>

#include "foundation/command_runner.hpp"
#include "platform/error.hpp"

namespace tarvo {

// The newest of Python 3.12, 3.11, 3.10 installed for all users under
// Program Files whose file and folders only the system and the
// administrators can change, checked anew on every call.
Result<std::string> findPythonForMedia();

// Installs Python 3.12 for all users when none is found.
Status ensurePythonForMedia();

// The environment of every venv and pip run, which runs as SYSTEM: ours
// without any PIP_* or PYTHON* variable or certificate bundle variable
// (names compared regardless of letter case, as Windows does), and
// PIP_CONFIG_FILE set to the null device, the
// one value for which pip reads no configuration file at all (it always
// reads the machine-wide one under ProgramData otherwise, even --isolated).
std::vector<std::pair<std::string, std::string>> pythonToolEnvironment();

// The arguments of `python -I -m pip install` from exactly this index, with
// pip's isolated, no-input mode, then what to install.
Args pipInstallArgs(const std::string& indexURL, const Args& what);

// The arguments that create a virtual environment in the folder.
Args venvArgs(const std::string& folder);

}  // namespace tarvo
