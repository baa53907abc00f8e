#include "setup_ui/setup_ui.hpp"

#include "setup_ui/console_window.hpp"

namespace tarvo {

Status runSetupUI(const std::string& stateDir) {
#ifdef _WIN32
  // The native window comes later; until then this process shows the error
  // and ends, which the installer takes for a window that closed early.
  (void)stateDir;
  return fail("The setup window is not available in this build yet.");
#else
  return runConsoleSetupWindow(stateDir);
#endif
}

}  // namespace tarvo
