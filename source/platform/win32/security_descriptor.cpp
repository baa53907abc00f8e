#include "platform/win32/security_descriptor.hpp"

#include <aclapi.h>
#include <sddl.h>

#include "platform/win32/wide.hpp"

namespace tarvo::platform {

namespace {

using ConvertSddlProc = BOOL WINAPI(LPCWSTR, DWORD, PSECURITY_DESCRIPTOR*, PULONG);

ConvertSddlProc* procConvertSddl() {
  static ConvertSddlProc* proc = systemProc<ConvertSddlProc>(
      L"advapi32.dll", "ConvertStringSecurityDescriptorToSecurityDescriptorW");
  return proc;
}

constexpr DWORD sddlRevision1 = 1;

}  // namespace

Result<SecurityDescriptor> securityDescriptorFromSddl(std::string_view sddl) {
  auto text = ptr(sddl);
  if (!text) return fail("invalid argument: security descriptor contains a NUL character");
  ConvertSddlProc* convert = procConvertSddl();
  if (convert == nullptr)
    return fail("ConvertStringSecurityDescriptorToSecurityDescriptorW failed");
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!convert(text->c_str(), sddlRevision1, &descriptor, nullptr)) {
    return windowsFailure(::GetLastError());
  }
  return SecurityDescriptor(descriptor);
}

Result<bool> daclGrantsOthersWrite(const std::string& path) {
  using GetNamedSecurityInfoWProc = DWORD WINAPI(LPCWSTR, SE_OBJECT_TYPE, SECURITY_INFORMATION,
                                                 PSID*, PSID*, PACL*, PACL*, PSECURITY_DESCRIPTOR*);
  static auto* getInfo =
      systemProc<GetNamedSecurityInfoWProc>(L"advapi32.dll", "GetNamedSecurityInfoW");
  if (getInfo == nullptr) return fail("GetNamedSecurityInfoW failed");
  auto wide = ptr(path);
  if (!wide) return fail("invalid argument: path contains a NUL character");
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR raw = nullptr;
  DWORD code = getInfo(wide->c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                       &dacl, nullptr, &raw);
  if (code != ERROR_SUCCESS) return windowsFailure(code);
  SecurityDescriptor owned(raw);
  if (dacl == nullptr) return true;  // a null DACL lets everyone do everything

  constexpr WELL_KNOWN_SID_TYPE broad[] = {WinWorldSid, WinBuiltinUsersSid, WinAuthenticatedUserSid,
                                           WinInteractiveSid};
  constexpr ACCESS_MASK writes = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD |
                                 DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
  for (DWORD index = 0; index < dacl->AceCount; ++index) {
    void* ace = nullptr;
    if (!::GetAce(dacl, index, &ace)) continue;
    auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;  // not for the folder itself
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if ((allowed->Mask & writes) == 0) continue;
    for (WELL_KNOWN_SID_TYPE type : broad) {
      BYTE sid[SECURITY_MAX_SID_SIZE];
      DWORD size = sizeof sid;
      if (::CreateWellKnownSid(type, nullptr, sid, &size) && ::EqualSid(&allowed->SidStart, sid)) {
        return true;
      }
    }
  }
  return false;
}

WellKnownSid wellKnownSid(WELL_KNOWN_SID_TYPE type) {
  WellKnownSid sid;
  DWORD size = sizeof sid.bytes;
  ::CreateWellKnownSid(type, nullptr, sid.bytes, &size);
  return sid;
}

bool isWellKnownSid(PSID sid, WELL_KNOWN_SID_TYPE type) {
  WellKnownSid known = wellKnownSid(type);
  return ::IsValidSid(known.get()) && ::EqualSid(sid, known.get());
}

std::string accountName(PSID sid) {
  wchar_t name[256];
  wchar_t domain[256];
  DWORD nameLength = 256;
  DWORD domainLength = 256;
  SID_NAME_USE use;
  if (::LookupAccountSidW(nullptr, sid, name, &nameLength, domain, &domainLength, &use)) {
    std::wstring whole = domainLength > 0 ? std::wstring(domain) + L"\\" + name : name;
    return narrow(whole);
  }
  wchar_t* text = nullptr;
  if (::ConvertSidToStringSidW(sid, &text)) {
    std::string found = narrow(text);
    ::LocalFree(text);
    return found;
  }
  return "an unknown account";
}

SECURITY_ATTRIBUTES securityAttributes(const SecurityDescriptor& descriptor) {
  SECURITY_ATTRIBUTES attributes{};
  attributes.nLength = sizeof attributes;
  attributes.lpSecurityDescriptor = descriptor.get();
  attributes.bInheritHandle = FALSE;
  return attributes;
}

}  // namespace tarvo::platform
