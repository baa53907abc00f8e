#include <windows.h>

#include <knownfolders.h>
#include <shellapi.h>
#include <shlobj.h>

#include "platform/env.hpp"
#include "platform/win32/wide.hpp"

namespace tarvo::platform {

std::optional<std::string> lookupEnv(const std::string& name) {
  std::wstring wide = widen(name);
  DWORD needed = ::GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
  if (needed == 0) {
    if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(needed, L'\0');
  DWORD written = ::GetEnvironmentVariableW(wide.c_str(), value.data(), needed);
  value.resize(written);
  return narrow(value);
}

namespace {

std::string knownFolder(REFKNOWNFOLDERID id) {
  PWSTR path = nullptr;
  std::string folder;
  if (SUCCEEDED(::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path))) {
    folder = narrow(path);
  }
  ::CoTaskMemFree(path);
  return folder;
}

}  // namespace

std::string windowsFolderVariable(const std::string& name) {
  // The system's folders come from the system, not from the environment: an
  // owner's own environment (HKCU\Environment) reaches the elevated installer,
  // and a service host may hand its services a different or no ProgramData
  // (Wine's does), which would split the data root between the installer and
  // the service or put it where a standard user chose.
  std::string folder;
  if (name == "ProgramData") folder = knownFolder(FOLDERID_ProgramData);
  if (name == "ProgramFiles") folder = knownFolder(FOLDERID_ProgramFiles);
  if (name == "SystemRoot") folder = knownFolder(FOLDERID_Windows);
  if (!folder.empty()) return folder;
  return lookupEnv(name).value_or("");
}

Result<std::string> executablePath() {
  std::wstring buffer(MAX_PATH, L'\0');
  while (true) {
    DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return windowsFailure(::GetLastError());
    if (length < buffer.size()) {
      buffer.resize(length);
      return narrow(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

int logicalCpuCount() {
  DWORD_PTR processMask = 0, systemMask = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &processMask, &systemMask) &&
      processMask != 0) {
    int count = 0;
    for (; processMask != 0; processMask &= processMask - 1) ++count;
    return count;
  }
  SYSTEM_INFO info;
  ::GetSystemInfo(&info);
  return static_cast<int>(info.dwNumberOfProcessors);
}

void hardenDllSearch() {
  // Statically imported DLLs are all Known DLLs (tests/windows/check-imports);
  // this covers every DLL loaded later, ours and those the system loads for us.
  ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  // The current folder also leaves the search of the older LoadLibrary calls.
  ::SetDllDirectoryW(L"");
}

void initConsole() {
  ::SetConsoleOutputCP(CP_UTF8);
}

bool standardInputIsTerminal() {
  HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  if (input == nullptr || input == INVALID_HANDLE_VALUE) return false;
  DWORD mode = 0;
  // A character device that answers GetConsoleMode is a console, not NUL.
  return ::GetFileType(input) == FILE_TYPE_CHAR && ::GetConsoleMode(input, &mode) != 0;
}

std::vector<std::string> commandLineArguments(int, char**) {
  std::vector<std::string> args;
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return args;
  for (int i = 1; i < count; ++i) args.push_back(narrow(wide[i]));
  ::LocalFree(wide);
  return args;
}

}  // namespace tarvo::platform
