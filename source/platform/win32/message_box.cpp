#include <windows.h>

#include "platform/message_box.hpp"
#include "platform/win32/wide.hpp"

namespace tarvo::platform {

namespace {
using MessageBoxWProc = int WINAPI(HWND, LPCWSTR, LPCWSTR, UINT);
}

int messageBox(const std::string& title, const std::string& body, unsigned flags) {
  static auto* proc = systemProc<MessageBoxWProc>(L"user32.dll", "MessageBoxW");
  if (proc == nullptr) return 0;
  auto wideBody = ptr(body);
  auto wideTitle = ptr(title);
  return proc(nullptr, wideBody ? wideBody->c_str() : nullptr,
              wideTitle ? wideTitle->c_str() : nullptr, flags);
}

}  // namespace tarvo::platform
