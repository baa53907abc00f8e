#include <windows.h>

#include <bcrypt.h>

#include "platform/sha256.hpp"

namespace tarvo::platform {

struct Sha256State {
  BCRYPT_HASH_HANDLE hash = nullptr;
};

namespace {

BCRYPT_ALG_HANDLE sha256Provider() {
  static BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE opened = nullptr;
    ::BCryptOpenAlgorithmProvider(&opened, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    return opened;
  }();
  return provider;
}

void release(Sha256State* state) {
  if (state->hash != nullptr) ::BCryptDestroyHash(state->hash);
  delete state;
}

}  // namespace

Sha256 sha256Begin() {
  auto* state = new Sha256State;
  ::BCryptCreateHash(sha256Provider(), &state->hash, nullptr, 0, nullptr, 0, 0);
  return Sha256{{state, release}};
}

void sha256Update(Sha256& hash, std::string_view bytes) {
  while (!bytes.empty()) {
    ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(bytes.size(), 1u << 30));
    ::BCryptHashData(hash.state->hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())),
                     chunk, 0);
    bytes.remove_prefix(chunk);
  }
}

Sha256Digest sha256Finish(Sha256& hash) {
  Sha256Digest digest{};
  ::BCryptFinishHash(hash.state->hash, digest.data(), static_cast<ULONG>(digest.size()), 0);
  return digest;
}

}  // namespace tarvo::platform
