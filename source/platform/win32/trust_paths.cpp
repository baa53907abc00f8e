// Paths as the trust checks take them, and items opened as themselves.
#include <windows.h>

#include <algorithm>
#include <string>

#include "platform/win32/trust_internal.hpp"
#include "platform/win32/wide.hpp"

namespace tarvo::platform {

namespace {

// Length of the part of a full path that no folder can be taken from: "C:\",
// "\\server\share\", "\\?\C:\", "\\?\UNC\server\share\", "\\?\Volume{...}\".
std::size_t rootLength(const std::wstring& path) {
  auto afterSeparators = [&path](std::size_t from, int count) {
    std::size_t at = from;
    for (int i = 0; i < count; ++i) {
      at = path.find(L'\\', at);
      if (at == std::wstring::npos) return path.size();
      ++at;
    }
    return at;
  };
  if (path.starts_with(L"\\\\?\\UNC\\")) return afterSeparators(8, 2);
  if (path.starts_with(L"\\\\?\\") || path.starts_with(L"\\\\.\\")) {
    if (path.size() >= 7 && path[5] == L':') return 7;
    return afterSeparators(4, 1);
  }
  if (path.starts_with(L"\\\\")) return afterSeparators(2, 2);
  if (path.size() >= 3 && path[1] == L':') return 3;
  return std::min<std::size_t>(path.size(), 1);
}

}  // namespace

bool equalFold(std::wstring_view a, std::wstring_view b) {
  return a.size() == b.size() &&
         (a.empty() || ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL);
}

// The absolute form, without a trailing separator except at the root.
Result<std::wstring> fullPath(const std::string& path) {
  auto wide = ptr(path);
  if (!wide || wide->empty()) return fail("invalid path \"" + path + "\"");
  std::wstring full(MAX_PATH, L'\0');
  while (true) {
    DWORD length =
        ::GetFullPathNameW(wide->c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length == 0) return fail(wrap(windowsError(::GetLastError()), path));
    if (length < full.size()) {
      full.resize(length);
      break;
    }
    full.resize(length);
  }
  while (full.size() > rootLength(full) && full.back() == L'\\') full.pop_back();
  return full;
}

// The form every call gets, so that deep trees (virtual environments) are
// not cut off at MAX_PATH.
std::wstring extended(const std::wstring& full) {
  if (full.starts_with(L"\\\\?\\") || full.starts_with(L"\\\\.\\")) return full;
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

// How the path is named to people: as given, without the \\?\ prefix.
std::string shown(const std::wstring& full) {
  if (full.starts_with(L"\\\\?\\UNC\\")) return narrow(L"\\\\" + full.substr(8));
  if (full.starts_with(L"\\\\?\\") && full.size() >= 6 && full[5] == L':') {
    return narrow(full.substr(4));
  }
  return narrow(full);
}

std::wstring parentOf(const std::wstring& full) {
  std::size_t root = rootLength(full);
  if (full.size() <= root) return full;
  std::size_t separator = full.rfind(L'\\');
  if (separator == std::wstring::npos || separator < root) return full.substr(0, root);
  return full.substr(0, separator);
}

bool isAtOrBelow(const std::wstring& item, const std::wstring& folder) {
  if (item.size() < folder.size() ||
      !equalFold(std::wstring_view(item).substr(0, folder.size()), folder)) {
    return false;
  }
  return item.size() == folder.size() || folder.ends_with(L'\\') || item[folder.size()] == L'\\';
}

std::wstring childOf(const std::wstring& folder, const wchar_t* name) {
  return folder.ends_with(L'\\') ? folder + name : folder + L"\\" + name;
}

// Opens the item itself: a link or a junction is not followed. Backup
// semantics let an administrator with the backup and restore rights open
// what its DACL would refuse.
HANDLE openItem(const std::wstring& full, DWORD access) {
  return ::CreateFileW(extended(full).c_str(), access, trustShareAll, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

}  // namespace tarvo::platform
