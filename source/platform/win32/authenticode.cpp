// WinVerifyTrust from wintrust.dll and the signer's name from crypt32.dll,
// both loaded from System32 at first use (neither is a Known DLL).
#include <windows.h>
// clang-format off
#include <wincrypt.h>
#include <wintrust.h>
#include <softpub.h>
// clang-format on

#include "platform/authenticode.hpp"
#include "platform/text.hpp"
#include "platform/win32/wide.hpp"

namespace tarvo::platform {

namespace {

using WinVerifyTrustFn = LONG WINAPI(HWND, GUID*, LPVOID);
using ProvDataFn = CRYPT_PROVIDER_DATA* WINAPI(HANDLE);
using ProvSignerFn = CRYPT_PROVIDER_SGNR* WINAPI(CRYPT_PROVIDER_DATA*, DWORD, BOOL, DWORD);
using CertNameFn = DWORD WINAPI(PCCERT_CONTEXT, DWORD, DWORD, void*, LPWSTR, DWORD);

struct TrustApi {
  WinVerifyTrustFn* verify = nullptr;
  ProvDataFn* provData = nullptr;
  ProvSignerFn* signer = nullptr;
  CertNameFn* certName = nullptr;
  std::optional<Error> missing;
};

const TrustApi& trustApi() {
  static const TrustApi api = [] {
    TrustApi loaded;
    SystemLibrary wintrust{L"wintrust.dll", std::nullopt};
    wintrust.resolve(loaded.verify, "WinVerifyTrust");
    wintrust.resolve(loaded.provData, "WTHelperProvDataFromStateData");
    wintrust.resolve(loaded.signer, "WTHelperGetProvSignerFromChain");
    SystemLibrary crypt32{L"crypt32.dll", std::nullopt};
    crypt32.resolve(loaded.certName, "CertGetNameStringW");
    loaded.missing = wintrust.failure() ? wintrust.failure() : crypt32.failure();
    return loaded;
  }();
  return api;
}

std::string signerName(const TrustApi& api, HANDLE state) {
  CRYPT_PROVIDER_DATA* data = api.provData(state);
  if (data == nullptr) return {};
  CRYPT_PROVIDER_SGNR* signer = api.signer(data, 0, FALSE, 0);
  if (signer == nullptr || signer->csCertChain == 0 || signer->pasCertChain == nullptr ||
      signer->pasCertChain[0].pCert == nullptr) {
    return {};
  }
  wchar_t name[512] = {};
  DWORD length = api.certName(signer->pasCertChain[0].pCert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0,
                              nullptr, name, 512);
  return length > 1 ? narrow(std::wstring_view(name, length - 1)) : std::string{};
}

}  // namespace

Status checkPublisherSignature(const std::string& path, std::string_view publisher) {
  const TrustApi& api = trustApi();
  if (api.missing) return fail(*api.missing);
  std::wstring file = widen(path);
  WINTRUST_FILE_INFO fileInfo{};
  fileInfo.cbStruct = sizeof fileInfo;
  fileInfo.pcwszFilePath = file.c_str();
  WINTRUST_DATA trust{};
  trust.cbStruct = sizeof trust;
  trust.dwUIChoice = WTD_UI_NONE;
  trust.fdwRevocationChecks = WTD_REVOKE_NONE;
  trust.dwUnionChoice = WTD_CHOICE_FILE;
  trust.pFile = &fileInfo;
  trust.dwStateAction = WTD_STATEACTION_VERIFY;
  trust.dwProvFlags = WTD_SAFER_FLAG;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  LONG verdict = api.verify(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &trust);
  std::string signer = verdict == ERROR_SUCCESS ? signerName(api, trust.hWVTStateData) : "";
  trust.dwStateAction = WTD_STATEACTION_CLOSE;
  api.verify(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &trust);

  if (verdict != ERROR_SUCCESS) {
    Error refused =
        wrap(windowsError(static_cast<DWORD>(verdict)), "no valid publisher signature on " + path);
    refused.kind = ErrorKind::accessDenied;
    return fail(refused);
  }
  if (toLower(signer).find(toLower(publisher)) == std::string::npos) {
    return fail("signed by \"" + signer + "\", not by " + std::string(publisher) + ": " + path,
                ErrorKind::accessDenied);
  }
  return {};
}

}  // namespace tarvo::platform
