// The checks of a single path: the item, the folders above it and where
// its links lead, and the trusted read of a file the service obeys.
#include <windows.h>

#include <aclapi.h>

#include <algorithm>
#include <string>
#include <utility>

#include "platform/trust.hpp"
#include "platform/win32/trust_internal.hpp"
#include "platform/win32/wide.hpp"

namespace tarvo::platform {

namespace {

// The item by the strict rule, its own folder by `ownFolder`, each folder
// above up to the root by the parent rule. Tells whether any of them is a
// link.
Status checkChain(const std::wstring& full, TrustRule ownFolder, bool& throughLink) {
  std::wstring at = full;
  for (int depth = 0;; ++depth) {
    TrustRule rule = depth == 0 ? TrustRule::strict : depth == 1 ? ownFolder : TrustRule::parent;
    auto attributes = checkItem(at, rule, false);
    if (!attributes) return fail(attributes.error());
    if ((*attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) throughLink = true;
    std::wstring above = parentOf(at);
    if (above == at) return {};
    at = std::move(above);
  }
}

// Where the path leads once every link and junction on it is followed.
Result<std::wstring> finalPath(const std::wstring& full) {
  Handle item(::CreateFileW(extended(full).c_str(), FILE_READ_ATTRIBUTES, trustShareAll, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!item.valid()) return fail(wrap(windowsError(::GetLastError()), shown(full)));
  std::wstring target(MAX_PATH, L'\0');
  for (DWORD flags :
       {FILE_NAME_NORMALIZED | VOLUME_NAME_DOS, FILE_NAME_NORMALIZED | VOLUME_NAME_GUID}) {
    while (true) {
      DWORD length = ::GetFinalPathNameByHandleW(item.value, target.data(),
                                                 static_cast<DWORD>(target.size()), flags);
      if (length == 0) break;
      if (length < target.size()) {
        target.resize(length);
        // "\\?\C:\x" and "\\?\UNC\server\share\x" in the everyday form.
        if (target.starts_with(L"\\\\?\\UNC\\")) return L"\\\\" + target.substr(8);
        if (target.size() >= 6 && target.starts_with(L"\\\\?\\") && target[5] == L':') {
          return target.substr(4);
        }
        return target;
      }
      target.resize(length);
    }
  }
  return fail(wrap(windowsError(::GetLastError()), "following the links of " + shown(full)));
}

Status checkChainAndTarget(const std::string& path, TrustRule ownFolder) {
  auto full = fullPath(path);
  if (!full) return fail(full.error());
  BackupRights rights;
  bool throughLink = false;
  if (auto chain = checkChain(*full, ownFolder, throughLink); !chain) return chain;
  if (!throughLink) return {};
  auto target = finalPath(*full);
  if (!target) return fail(target.error());
  if (equalFold(*target, *full)) return {};
  bool ignored = false;
  return checkChain(*target, ownFolder, ignored);
}

}  // namespace

Status checkTrustedPath(const std::string& path) {
  return checkChainAndTarget(path, TrustRule::strict);
}

Status checkTrustedFolder(const std::string& folder) {
  return checkChainAndTarget(folder, TrustRule::parent);
}

Result<std::string> readTrustedFile(const std::string& path, std::size_t maxBytes) {
  auto full = fullPath(path);
  if (!full) return fail(full.error());
  // The name itself is opened, never what a link there leads to, and read
  // with every sharing so that the service's own atomic saves go on.
  Handle file(::CreateFileW(extended(*full).c_str(), GENERIC_READ | READ_CONTROL, trustShareAll,
                            nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) return fail(wrap(windowsError(::GetLastError()), shown(*full)));
  BY_HANDLE_FILE_INFORMATION opened{};
  if (!::GetFileInformationByHandle(file.value, &opened)) {
    return fail(wrap(windowsError(::GetLastError()), shown(*full)));
  }
  if ((opened.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return fail(shown(*full) + " is a link", ErrorKind::accessDenied);
  }
  if (auto own = checkOpenedItem(file.value, *full, TrustRule::strict, false); !own) {
    return fail(own.error());
  }
  if (auto chain = checkTrustedPath(path); !chain) return fail(chain.error());
  Handle named(openItem(*full, FILE_READ_ATTRIBUTES));
  BY_HANDLE_FILE_INFORMATION now{};
  if (!named.valid() || !::GetFileInformationByHandle(named.value, &now) ||
      now.dwVolumeSerialNumber != opened.dwVolumeSerialNumber ||
      now.nFileIndexHigh != opened.nFileIndexHigh || now.nFileIndexLow != opened.nFileIndexLow) {
    return fail(shown(*full) + " was replaced while it was read", ErrorKind::accessDenied);
  }
  std::string content;
  char buffer[8192];
  while (content.size() < maxBytes) {
    DWORD want = static_cast<DWORD>(std::min(sizeof buffer, maxBytes - content.size()));
    DWORD got = 0;
    if (!::ReadFile(file.value, buffer, want, &got, nullptr)) {
      return fail(wrap(windowsError(::GetLastError()), shown(*full)));
    }
    if (got == 0) break;
    content.append(buffer, got);
  }
  return content;
}

Status createTrustedFolder(const std::string& path) {
  auto full = fullPath(path);
  if (!full) return fail(full.error());
  const auto& descriptor = privateDescriptor(true);
  if (!descriptor) return fail(descriptor.error());
  SECURITY_ATTRIBUTES attributes = securityAttributes(*descriptor);
  if (!::CreateDirectoryW(extended(*full).c_str(), &attributes)) {
    return fail(wrap(windowsError(::GetLastError()), "creating " + shown(*full)));
  }
  // What is used from here on is what was made: judged on its own handle,
  // opened as itself, so that nothing put at the name meanwhile passes.
  Handle made(openItem(*full, READ_CONTROL | FILE_READ_ATTRIBUTES));
  if (!made.valid()) return fail(wrap(windowsError(::GetLastError()), shown(*full)));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(made.value, &info)) {
    return fail(wrap(windowsError(::GetLastError()), shown(*full)));
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return fail(shown(*full) + " is not the folder that was made", ErrorKind::accessDenied);
  }
  return checkOpenedItem(made.value, *full, TrustRule::strict, false);
}

}  // namespace tarvo::platform
