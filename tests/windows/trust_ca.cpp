// Adds a CA certificate (PEM) to the machine's "Root" store, as an
// enterprise adds its own CA: the test prefix then trusts the sandbox's
// servers the way a real machine trusts its network's, with certificate
// checking on.
//
//   trust-ca PEM_FILE
#include <windows.h>
// After windows.h, which it needs.
#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/env.hpp"

int main(int argc, char** argv) {
  tarvo::platform::hardenDllSearch();
  auto args = tarvo::platform::commandLineArguments(argc, argv);
  if (args.size() != 1) {
    std::fprintf(stderr, "usage: trust-ca PEM_FILE\n");
    return 2;
  }
  std::ifstream in(args[0], std::ios::binary);
  std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (pem.empty()) {
    std::fprintf(stderr, "trust-ca: cannot read %s\n", args[0].c_str());
    return 1;
  }
  DWORD size = 0;
  if (!::CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr,
                              nullptr)) {
    std::fprintf(stderr, "trust-ca: not a PEM certificate (%lu)\n", ::GetLastError());
    return 1;
  }
  std::vector<BYTE> der(size);
  if (!::CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr,
                              nullptr)) {
    std::fprintf(stderr, "trust-ca: cannot decode the certificate (%lu)\n", ::GetLastError());
    return 1;
  }
  HCERTSTORE root =
      ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
  if (root == nullptr) {
    std::fprintf(stderr, "trust-ca: cannot open the machine Root store (%lu)\n", ::GetLastError());
    return 1;
  }
  BOOL added = ::CertAddEncodedCertificateToStore(root, X509_ASN_ENCODING, der.data(), size,
                                                  CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  DWORD error = ::GetLastError();
  ::CertCloseStore(root, 0);
  if (!added) {
    std::fprintf(stderr, "trust-ca: cannot add the certificate (%lu)\n", error);
    return 1;
  }
  std::printf("ok the CA is in the machine Root store\n");
  return 0;
}
