// Rights of the restricted companion account on the folders it works in.
#include <windows.h>

#include <aclapi.h>

#include <memory>
#include <string>

#include "platform/trust.hpp"
#include "platform/win32/trust_internal.hpp"
#include "platform/win32/wide.hpp"

namespace tarvo::platform {

namespace {

// Adds an allow entry for the companion account to the DACL of the item
// open as `item`, merged with what is there, protected or not as it was.
// Set on that handle alone with SetKernelObjectSecurity: the security API
// (SetSecurityInfo) would push an inheritable entry down through what the
// folder holds ("Automatic Propagation of Inheritable ACEs"), a walk as
// SYSTEM over whatever a companion prepared there. What is created inside
// later inherits the entry all the same.
Status grantCompanion(HANDLE item, const std::wstring& full, ACCESS_MASK rights,
                      DWORD inheritance) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR raw = nullptr;
  DWORD code = ::GetSecurityInfo(item, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                 &dacl, nullptr, &raw);
  if (code != ERROR_SUCCESS) {
    return fail(wrap(windowsError(code), "reading the permissions of " + shown(full)));
  }
  SecurityDescriptor descriptor(raw);
  WellKnownSid companion = wellKnownSid(WinLocalServiceSid);
  // Granted before: nothing is written.
  const BYTE wantedFlags = (inheritance & SUB_CONTAINERS_AND_OBJECTS_INHERIT) != 0
                               ? (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE)
                               : 0;
  for (DWORD index = 0; dacl != nullptr && index < dacl->AceCount; ++index) {
    void* ace = nullptr;
    if (!::GetAce(dacl, index, &ace)) continue;
    auto* header = static_cast<ACE_HEADER*>(ace);
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if (header->AceType == ACCESS_ALLOWED_ACE_TYPE &&
        (header->AceFlags & (INHERITED_ACE | INHERIT_ONLY_ACE)) == 0 &&
        (header->AceFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE)) == wantedFlags &&
        (allowed->Mask & rights) == rights && ::EqualSid(&allowed->SidStart, companion.get())) {
      return {};
    }
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(raw, &control, &revision);
  EXPLICIT_ACCESS_W entry{};
  entry.grfAccessPermissions = rights;
  entry.grfAccessMode = GRANT_ACCESS;
  entry.grfInheritance = inheritance;
  entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  entry.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
  entry.Trustee.ptstrName = static_cast<LPWSTR>(companion.get());
  PACL merged = nullptr;
  code = ::SetEntriesInAclW(1, &entry, dacl, &merged);
  if (code != ERROR_SUCCESS) return fail(wrap(windowsError(code), shown(full)));
  std::unique_ptr<void, LocalFreeDeleter> ownedAcl(merged);
  SECURITY_DESCRIPTOR updated{};
  constexpr SECURITY_DESCRIPTOR_CONTROL kept = SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED;
  if (!::InitializeSecurityDescriptor(&updated, SECURITY_DESCRIPTOR_REVISION) ||
      !::SetSecurityDescriptorDacl(&updated, TRUE, merged, FALSE) ||
      !::SetSecurityDescriptorControl(&updated, kept, control & kept) ||
      !::SetKernelObjectSecurity(item, DACL_SECURITY_INFORMATION, &updated)) {
    return fail(wrap(windowsError(::GetLastError()), shown(full)));
  }
  return {};
}

// A companion folder that is not a plain folder of the system's: missing,
// a link or junction, a file, or one that the companion made itself after
// deleting the one it was given (it holds Modify on the folder above).
// Granting on such a folder would act for whoever prepared it.
Result<bool> plainFolderOfOurs(HANDLE item, const std::wstring& full) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(item, &info)) {
    return fail(wrap(windowsError(::GetLastError()), shown(full)));
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return false;
  }
  PSECURITY_DESCRIPTOR raw = nullptr;
  DWORD code = ::GetSecurityInfo(item, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, nullptr, nullptr,
                                 nullptr, nullptr, &raw);
  if (code != ERROR_SUCCESS) {
    return fail(wrap(windowsError(code), "reading the owner of " + shown(full)));
  }
  SecurityDescriptor descriptor(raw);
  return ownedByTrusted(raw);
}

// Made by this process with the Administrators as its owner, its rights
// inherited from the folder above, before any entry is added to it.
Status makeFolderAfresh(const std::wstring& full) {
  static const Result<SecurityDescriptor> owner = securityDescriptorFromSddl("O:BA");
  if (!owner) return fail(owner.error());
  SECURITY_ATTRIBUTES attributes = securityAttributes(*owner);
  if (!::CreateDirectoryW(extended(full).c_str(), &attributes)) {
    return fail(wrap(windowsError(::GetLastError()), "creating " + shown(full)));
  }
  return {};
}

// Modify: read, write, run, delete; not re-permission or take over.
constexpr ACCESS_MASK companionModify =
    FILE_GENERIC_READ | FILE_GENERIC_WRITE | FILE_GENERIC_EXECUTE | DELETE;

}  // namespace

std::string companionAccount() {
  return "NT AUTHORITY\\LocalService";
}

Status grantCompanionWrite(const std::string& folder) {
  auto top = fullPath(folder);
  if (!top) return fail(top.error());
  constexpr DWORD access = READ_CONTROL | WRITE_DAC | FILE_READ_ATTRIBUTES;
  // The folder is opened as itself, judged and granted on that one handle.
  Handle item(openItem(*top, access));
  if (!item.valid()) {
    DWORD code = ::GetLastError();
    if (code != ERROR_FILE_NOT_FOUND) return fail(wrap(windowsError(code), shown(*top)));
    if (auto made = makeFolderAfresh(*top); !made) return made;
    item.reset(openItem(*top, access));
    if (!item.valid()) return fail(wrap(windowsError(::GetLastError()), shown(*top)));
  }
  auto plain = plainFolderOfOurs(item.value, *top);
  if (!plain) return fail(plain.error());
  if (!*plain) {
    // What the companion put there stays its own, under another name in
    // the same folder (the rename acts on a link itself); a fresh folder of
    // the system's takes the name.
    item.reset();
    const std::wstring discarded = *top + L".discarded-" + std::to_wstring(::GetTickCount64());
    if (!::MoveFileExW(extended(*top).c_str(), extended(discarded).c_str(), 0)) {
      return fail(wrap(windowsError(::GetLastError()), "moving aside " + shown(*top)));
    }
    if (auto made = makeFolderAfresh(*top); !made) return made;
    item.reset(openItem(*top, access));
    if (!item.valid()) return fail(wrap(windowsError(::GetLastError()), shown(*top)));
    auto fresh = plainFolderOfOurs(item.value, *top);
    if (!fresh) return fail(fresh.error());
    if (!*fresh) return fail(shown(*top) + " was replaced as it was made", ErrorKind::accessDenied);
  }
  return grantCompanion(item.value, *top, companionModify, SUB_CONTAINERS_AND_OBJECTS_INHERIT);
}

Status grantCompanionRead(const std::string& path, const std::string&) {
  // The folders above need nothing: the companion keeps the right to pass
  // through folders it may not list (its one privilege).
  auto full = fullPath(path);
  if (!full) return fail(full.error());
  BackupRights rights;
  Handle item(openItem(*full, READ_CONTROL | WRITE_DAC));
  if (!item.valid()) return fail(wrap(windowsError(::GetLastError()), shown(*full)));
  return grantCompanion(item.value, *full, FILE_GENERIC_READ | FILE_GENERIC_EXECUTE,
                        NO_INHERITANCE);
}

}  // namespace tarvo::platform
