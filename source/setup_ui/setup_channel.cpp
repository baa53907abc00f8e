#include "setup_ui/setup_channel.hpp"

#include "foundation/files.hpp"
#include "foundation/paths.hpp"

namespace tarvo {

std::string setupStateDir() {
  return stateDir();
}

std::string setupStatusPathIn(const std::string& folder) {
  return joinPath({folder, "setup-status.json"});
}

std::string setupRequestPathIn(const std::string& folder, std::string_view name) {
  return joinPath({folder, std::string(name) + ".request"});
}

std::string setupReadyMarkerPathIn(const std::string& folder) {
  return joinPath({folder, "setup-ui.ready"});
}

std::string setupStatusPath() {
  return setupStatusPathIn(setupStateDir());
}

std::string setupRequestPath(std::string_view name) {
  return setupRequestPathIn(setupStateDir(), name);
}

std::string setupReadyMarkerPath() {
  return setupReadyMarkerPathIn(setupStateDir());
}

}  // namespace tarvo
