// The trust rule: who may own an item and who may change it, read from
// its security descriptor.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <optional>
#include <string>

#include "platform/private_access.hpp"
#include "platform/win32/trust_internal.hpp"
#include "platform/win32/wide.hpp"

namespace tarvo::platform {

namespace {

// ---- who counts ----

PSID trustedInstallerSid() {
  static PSID sid = [] {
    PSID parsed = nullptr;
    ::ConvertStringSidToSidW(L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464",
                             &parsed);
    return parsed;  // kept for the life of the process
  }();
  return sid;
}

// Wine keeps no owner or DACL of its own on files: it reports every file as
// owned by the one Unix user it runs as, with rights made from the mode
// bits. There that user stands where SYSTEM and the Administrators stand on
// Windows (it is the only account there is), so it counts as trusted; the
// mode bits still tell a folder that others may write. On Windows the
// elevated owner's own account never counts: its unelevated programs run
// as the same account. ntdll.dll comes from System32, which only the
// administrators can change, so a standard user cannot make Windows look
// like Wine.
PSID wineUserSid() {
  static PSID sid = []() -> PSID {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    if (ntdll == nullptr || ::GetProcAddress(ntdll, "wine_get_version") == nullptr) return nullptr;
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return nullptr;
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    auto* user = static_cast<TOKEN_USER*>(::LocalAlloc(LPTR, size));  // kept for the process
    PSID found = nullptr;
    if (user != nullptr && ::GetTokenInformation(token, TokenUser, user, size, &size)) {
      found = user->User.Sid;
    }
    ::CloseHandle(token);
    return found;
  }();
  return sid;
}

// NT SERVICE\TarvoRealNodeV13, the node's own service, which holds rights
// of its own on the files that keep a secret. A service SID is S-1-5-80 and
// the SHA-1 of the service's name in upper case (UTF-16LE) as five
// sub-authorities, what `sc showsid` prints; fixed here, so that it is known
// before the service is registered. No other service counts: S-1-5-80-0 is
// every service on the machine, and any service's code may be someone's.
PSID nodeServiceSid() {
  static PSID sid = [] {
    PSID parsed = nullptr;
    ::ConvertStringSidToSidW(nodeServiceSidText, &parsed);
    return parsed;  // kept for the life of the process
  }();
  return sid;
}

// Under a companion folder the companion account, which must write there,
// counts as trusted too.
bool trustedOwner(PSID sid, bool companion) {
  if (sid == nullptr || !::IsValidSid(sid)) return false;
  PSID installer = trustedInstallerSid();
  PSID wine = wineUserSid();
  return isWellKnownSid(sid, WinLocalSystemSid) ||
         isWellKnownSid(sid, WinBuiltinAdministratorsSid) ||
         (installer != nullptr && ::EqualSid(sid, installer)) ||
         (wine != nullptr && ::EqualSid(sid, wine)) ||
         (companion && isWellKnownSid(sid, WinLocalServiceSid));
}

bool trustedWriter(PSID sid, bool companion) {
  // OWNER RIGHTS stands for the owner, already found trusted; CREATOR OWNER
  // outside an inherit-only entry grants nothing to anyone.
  PSID service = nodeServiceSid();
  return trustedOwner(sid, companion) || (service != nullptr && ::EqualSid(sid, service)) ||
         isWellKnownSid(sid, WinCreatorOwnerRightsSid) || isWellKnownSid(sid, WinCreatorOwnerSid);
}

// Adding entries (FILE_ADD_FILE, FILE_ADD_SUBDIRECTORY) is allowed above the
// item's own folder, as at the root of the system drive; changing a file's
// attributes or extended attributes is harmless everywhere.
constexpr ACCESS_MASK strictWrites = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD |
                                     DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
constexpr ACCESS_MASK parentWrites =
    FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_ALL;

}  // namespace

std::optional<std::string> untrustedBy(PSECURITY_DESCRIPTOR descriptor, TrustRule rule,
                                       bool companion) {
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  if (!::GetSecurityDescriptorOwner(descriptor, &owner, &defaulted) || owner == nullptr) {
    return std::string("owned by an unknown account");
  }
  if (!trustedOwner(owner, companion)) return "owned by " + accountName(owner);
  BOOL present = FALSE;
  PACL dacl = nullptr;
  if (!::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) || !present ||
      dacl == nullptr) {
    // No DACL at all lets everyone do everything.
    WellKnownSid everyone = wellKnownSid(WinWorldSid);
    return "writable by " + accountName(everyone.get());
  }
  GENERIC_MAPPING fileRights{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                             FILE_ALL_ACCESS};
  const ACCESS_MASK writes = rule == TrustRule::strict ? strictWrites : parentWrites;
  for (DWORD index = 0; index < dacl->AceCount; ++index) {
    void* ace = nullptr;
    if (!::GetAce(dacl, index, &ace)) continue;
    auto* header = static_cast<ACE_HEADER*>(ace);
    // A conditional allow entry is read as if its condition always held.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE &&
        header->AceType != ACCESS_ALLOWED_CALLBACK_ACE_TYPE) {
      continue;
    }
    if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;  // only for what is created inside
    // Both types begin with the header, the mask and the SID.
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    ACCESS_MASK mask = allowed->Mask;
    ::MapGenericMask(&mask, &fileRights);
    if ((mask & writes) == 0) continue;
    PSID sid = &allowed->SidStart;
    if (!trustedWriter(sid, companion)) return "writable by " + accountName(sid);
  }
  return std::nullopt;
}

bool ownedByTrusted(PSECURITY_DESCRIPTOR descriptor) {
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  return ::GetSecurityDescriptorOwner(descriptor, &owner, &defaulted) && owner != nullptr &&
         trustedOwner(owner, false);
}

Status checkOpenedItem(HANDLE item, const std::wstring& full, TrustRule rule, bool companion) {
  PSECURITY_DESCRIPTOR raw = nullptr;
  DWORD code = ::GetSecurityInfo(item, SE_FILE_OBJECT,
                                 OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
                                 nullptr, nullptr, nullptr, &raw);
  if (code != ERROR_SUCCESS) {
    return fail(wrap(windowsError(code), "reading the permissions of " + shown(full)));
  }
  SecurityDescriptor descriptor(raw);
  if (auto why = untrustedBy(raw, rule, companion)) {
    return fail(shown(full) + " is " + *why, ErrorKind::accessDenied);
  }
  return {};
}

Result<DWORD> checkItem(const std::wstring& full, TrustRule rule, bool companion) {
  Handle item(openItem(full, READ_CONTROL | FILE_READ_ATTRIBUTES));
  if (!item.valid()) return fail(wrap(windowsError(::GetLastError()), shown(full)));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(item.value, &info)) {
    return fail(wrap(windowsError(::GetLastError()), shown(full)));
  }
  if (auto checked = checkOpenedItem(item.value, full, rule, companion); !checked) {
    return fail(checked.error());
  }
  return info.dwFileAttributes;
}

}  // namespace tarvo::platform
