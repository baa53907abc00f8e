#include <windows.h>

#include <shellapi.h>

#include "platform/elevation.hpp"
#include "platform/win32/wide.hpp"

namespace tarvo::platform {

namespace {
using IsUserAnAdminProc = BOOL WINAPI();
using ShellExecuteWProc = HINSTANCE WINAPI(HWND, LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR, INT);
}  // namespace

bool isUserAnAdmin() {
  static auto* proc = systemProc<IsUserAnAdminProc>(L"shell32.dll", "IsUserAnAdmin");
  return proc != nullptr && proc() != 0;
}

Status shellExecuteRunas(const std::string& file, const std::string& parameters) {
  static auto* proc = systemProc<ShellExecuteWProc>(L"shell32.dll", "ShellExecuteW");
  if (proc == nullptr) return windowsFailure(ERROR_PROC_NOT_FOUND);
  auto wideFile = ptr(file);
  auto wideParameters = ptr(parameters);
  if (!wideFile || !wideParameters) return fail("invalid argument");
  ::SetLastError(0);
  HINSTANCE result =
      proc(nullptr, L"runas", wideFile->c_str(), wideParameters->c_str(), nullptr, SW_SHOWNORMAL);
  if (reinterpret_cast<INT_PTR>(result) > 32) return {};
  DWORD code = ::GetLastError();
  return windowsFailure(code != 0 ? code : static_cast<DWORD>(reinterpret_cast<INT_PTR>(result)));
}

}  // namespace tarvo::platform
