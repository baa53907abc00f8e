#include <windows.h>

#include <knownfolders.h>
#include <shellapi.h>
#include <shlobj.h>

#include <algorithm>
#include <cstdint>
#include <cwchar>
#include <mutex>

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

std::vector<std::pair<std::string, std::string>> currentEnvironment() {
  std::vector<std::pair<std::string, std::string>> entries;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return entries;
  for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    std::wstring_view text(entry);
    // Entries that begin with '=' are the command interpreter's memory of
    // each drive's current folder ("=C:=C:\Users"), not variables.
    auto equals = text.find(L'=', 1);
    if (text.front() == L'=' || equals == std::wstring_view::npos) continue;
    entries.emplace_back(narrow(text.substr(0, equals)), narrow(text.substr(equals + 1)));
  }
  ::FreeEnvironmentStringsW(block);
  return entries;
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

namespace {

// Open for the rest of the process's life; never closed.
std::mutex imageLock;
HANDLE pinnedImage = INVALID_HANDLE_VALUE;

// Opens the running image unless already done: read access for us, read
// sharing only for everyone else, so nobody can write, replace or rename
// the file while we hold it. Must be called with imageLock held.
Status pinImageLocked() {
  if (pinnedImage != INVALID_HANDLE_VALUE) return {};
  auto path = executablePath();
  if (!path) return fail(path.error());
  HANDLE image = ::CreateFileW(widen(*path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (image == INVALID_HANDLE_VALUE) {
    return fail(wrap(windowsError(::GetLastError()), "pinning " + *path));
  }
  pinnedImage = image;
  return {};
}

}  // namespace

void pinExecutableImage() {
  std::lock_guard lock(imageLock);
  // A refusal (someone holds the file for writing right now) is tried again
  // by the next call, and readExecutableImage reports it.
  (void)pinImageLocked();
}

Result<std::string> readExecutableImage() {
  HANDLE image = INVALID_HANDLE_VALUE;
  {
    std::lock_guard lock(imageLock);
    if (auto pinned = pinImageLocked(); !pinned) return fail(pinned.error());
    image = pinnedImage;
  }
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(image, &size)) {
    return fail(wrap(windowsError(::GetLastError()), "reading the running executable"));
  }
  std::string bytes(static_cast<std::size_t>(size.QuadPart), '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    // Each read names its own offset, so the shared handle's file position
    // (and another thread reading at the same time) never matters.
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(done & 0xffffffffu);
    at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(done) >> 32);
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 24));
    DWORD got = 0;
    if (!::ReadFile(image, bytes.data() + done, want, &got, &at)) {
      return fail(wrap(windowsError(::GetLastError()), "reading the running executable"));
    }
    if (got == 0) {
      return fail("reading the running executable: it ended early", ErrorKind::invalidData);
    }
    done += got;
  }
  return bytes;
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
