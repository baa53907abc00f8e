#include "platform/win32/security_descriptor.hpp"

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

SECURITY_ATTRIBUTES securityAttributes(const SecurityDescriptor& descriptor) {
  SECURITY_ATTRIBUTES attributes{};
  attributes.nLength = sizeof attributes;
  attributes.lpSecurityDescriptor = descriptor.get();
  attributes.bInheritHandle = FALSE;
  return attributes;
}

}  // namespace tarvo::platform
