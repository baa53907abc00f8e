// UTF-8 <-> UTF-16 for Windows calls, and Windows errors as values.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/error.hpp"

namespace tarvo::platform {

// UTF-16 text for a Windows call; nullopt when the text holds a NUL character
// (the call would see a shorter string than the caller meant).
std::optional<std::wstring> ptr(std::string_view text);

std::wstring widen(std::string_view text);
std::string narrow(std::wstring_view text);

// The system's description of a Windows error code, with its kind.
Error windowsError(DWORD code);
inline std::unexpected<Error> windowsFailure(DWORD code) {
  return std::unexpected(windowsError(code));
}

// A procedure resolved by name from a system library on first use. The
// library comes from System32 only, never from beside the executable.
template <typename Signature>
Signature* systemProc(const wchar_t* library, const char* name) {
  HMODULE module = ::LoadLibraryExW(library, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) return nullptr;
  return reinterpret_cast<Signature*>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
}

// Fills a table of entry points of one system library; the first that cannot
// be resolved is kept as the failure, naming the library and the entry point.
struct SystemLibrary {
  const wchar_t* name;
  std::optional<Error> missing;

  template <typename Pointer>
  void resolve(Pointer& slot, const char* proc) {
    slot = systemProc<std::remove_pointer_t<Pointer>>(name, proc);
    if (slot == nullptr && !missing) {
      missing = wrap(windowsError(::GetLastError()),
                     narrow(name) + " from System32 (" + proc + ") is not available");
    }
  }
  [[nodiscard]] std::optional<Error> failure() const { return missing; }
};

}  // namespace tarvo::platform
