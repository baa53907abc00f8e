#include "platform/ui_language.hpp"

#include <windows.h>

namespace tarvo::platform {

std::uint16_t userInterfaceLanguage() {
  return static_cast<std::uint16_t>(GetUserDefaultUILanguage());
}

}  // namespace tarvo::platform
