// Walks over a whole tree: its check, its owner and its private rights.
#include <windows.h>

#include <aclapi.h>

#include <string>
#include <vector>

#include "platform/private_access.hpp"
#include "platform/trust.hpp"
#include "platform/win32/trust_internal.hpp"
#include "platform/win32/wide.hpp"

namespace tarvo::platform {

namespace {

// Sets the parts of the item's descriptor that `which` names from
// `descriptor`, on the item itself, without passing anything on to what it
// holds (every item of a tree gets its own call).
Status setDescriptor(const std::wstring& full, SECURITY_INFORMATION which,
                     const SecurityDescriptor& descriptor) {
  DWORD access = 0;
  if ((which & OWNER_SECURITY_INFORMATION) != 0) access |= WRITE_OWNER;
  if ((which & DACL_SECURITY_INFORMATION) != 0) access |= WRITE_DAC;
  Handle item(openItem(full, access));
  if (!item.valid()) return fail(wrap(windowsError(::GetLastError()), shown(full)));
  if (!::SetKernelObjectSecurity(item.value, which, descriptor.get())) {
    return fail(wrap(windowsError(::GetLastError()), shown(full)));
  }
  return {};
}

// Administrators as the owner, and nothing else.
const Result<SecurityDescriptor>& administratorsOwn() {
  static const Result<SecurityDescriptor> descriptor = securityDescriptorFromSddl("O:BA");
  return descriptor;
}

}  // namespace

namespace {

bool enters(DWORD attributes) {
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

}  // namespace

Status walkTree(const std::wstring& root, const Visit& visit) {
  DWORD rootAttributes = ::GetFileAttributesW(extended(root).c_str());
  if (rootAttributes == INVALID_FILE_ATTRIBUTES) {
    return fail(wrap(windowsError(::GetLastError()), shown(root)));
  }
  if (auto top = visit(root, rootAttributes); !top) return top;
  std::vector<std::wstring> folders;
  if (enters(rootAttributes)) folders.push_back(root);
  while (!folders.empty()) {
    std::wstring folder = std::move(folders.back());
    folders.pop_back();
    WIN32_FIND_DATAW found{};
    HANDLE search =
        ::FindFirstFileExW(childOf(extended(folder), L"*").c_str(), FindExInfoBasic, &found,
                           FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (search == INVALID_HANDLE_VALUE) {
      DWORD code = ::GetLastError();
      if (code == ERROR_FILE_NOT_FOUND || code == ERROR_NO_MORE_FILES) continue;
      return fail(wrap(windowsError(code), "listing " + shown(folder)));
    }
    Status outcome;
    do {
      std::wstring_view name(found.cFileName);
      if (name == L"." || name == L"..") continue;
      std::wstring child = childOf(folder, found.cFileName);
      outcome = visit(child, found.dwFileAttributes);
      if (!outcome) break;
      if (enters(found.dwFileAttributes)) folders.push_back(std::move(child));
    } while (::FindNextFileW(search, &found));
    DWORD code = outcome ? ::GetLastError() : ERROR_NO_MORE_FILES;
    ::FindClose(search);
    if (!outcome) return outcome;
    if (code != ERROR_NO_MORE_FILES)
      return fail(wrap(windowsError(code), "listing " + shown(folder)));
  }
  return {};
}

// Administrators as the owner and the private DACL.
const Result<SecurityDescriptor>& privateDescriptor(bool folder) {
  static const Result<SecurityDescriptor> forFolder =
      securityDescriptorFromSddl("O:BA" + std::string(privateFolderSddl));
  static const Result<SecurityDescriptor> forFile =
      securityDescriptorFromSddl("O:BA" + std::string(privateFileSddl));
  return folder ? forFolder : forFile;
}

Status checkPrivateTree(const std::string& root, const std::vector<std::string>& companionFolders) {
  auto top = fullPath(root);
  if (!top) return fail(top.error());
  std::vector<std::wstring> companions;
  for (const auto& folder : companionFolders) {
    auto full = fullPath(folder);
    if (!full) return fail(full.error());
    companions.push_back(std::move(*full));
  }
  BackupRights rights;
  DWORD rootAttributes = ::GetFileAttributesW(extended(*top).c_str());
  if (rootAttributes != INVALID_FILE_ATTRIBUTES &&
      (rootAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    // The tree would be wherever the link leads, not where it is looked for.
    return fail(shown(*top) + " is a link", ErrorKind::accessDenied);
  }
  return walkTree(*top, [&companions](const std::wstring& full, DWORD attributes) -> Status {
    bool companion = false;
    bool companionMade = false;
    for (const auto& folder : companions) {
      companion = companion || isAtOrBelow(full, folder);
      companionMade = companionMade || (isAtOrBelow(full, folder) && !equalFold(full, folder));
    }
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      // A companion may make links in its own folders; no walk enters them
      // and nothing the node runs or reads comes from there. Anywhere else
      // a link puts part of the tree where it is not checked.
      if (companionMade) return {};
      return fail(shown(full) + " is a link", ErrorKind::accessDenied);
    }
    auto checked = checkItem(full, TrustRule::strict, companion);
    if (!checked) return fail(checked.error());
    return {};
  });
}

Status takeOwnershipTree(const std::string& root) {
  auto top = fullPath(root);
  if (!top) return fail(top.error());
  const auto& owner = administratorsOwn();
  if (!owner) return fail(owner.error());
  BackupRights rights;
  return walkTree(*top, [&owner](const std::wstring& full, DWORD) {
    return setDescriptor(full, OWNER_SECURITY_INFORMATION, *owner);
  });
}

Status takeOwnershipOfItem(const std::string& path) {
  auto full = fullPath(path);
  if (!full) return fail(full.error());
  const auto& owner = administratorsOwn();
  if (!owner) return fail(owner.error());
  // The rights for the one open of the item itself (setDescriptor opens it
  // with FILE_FLAG_OPEN_REPARSE_POINT), nothing below it.
  BackupRights rights;
  return setDescriptor(*full, OWNER_SECURITY_INFORMATION, *owner);
}

Status makeTreePrivate(const std::string& root) {
  auto top = fullPath(root);
  if (!top) return fail(top.error());
  const auto& folder = privateDescriptor(true);
  const auto& file = privateDescriptor(false);
  if (!folder) return fail(folder.error());
  if (!file) return fail(file.error());
  BackupRights rights;
  return walkTree(*top, [&](const std::wstring& full, DWORD attributes) {
    bool isFolder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    return setDescriptor(full, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                         isFolder ? *folder : *file);
  });
}

}  // namespace tarvo::platform
