#include "setup_ui/setup_ui.hpp"

#include "setup_ui/console_window.hpp"
#include "setup_ui/native_window.hpp"

namespace tarvo {

Status runSetupUI(const std::string& stateDir) {
#ifdef _WIN32
  return runNativeSetupWindow(stateDir);
#else
  return runConsoleSetupWindow(stateDir);
#endif
}

}  // namespace tarvo
