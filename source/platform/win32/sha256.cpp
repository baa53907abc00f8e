#include <windows.h>

#include <algorithm>

#include "platform/sha256.hpp"
#include "platform/win32/bcrypt_api.hpp"

namespace tarvo::platform {

// Without BCrypt (bcrypt.dll missing from System32) no hash object exists and
// the digest stays all zero bytes: it matches no published digest, so a
// download check fails rather than passes.
struct Sha256State {
  const BCryptApi* api = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
};

namespace {

BCRYPT_ALG_HANDLE sha256Provider(const BCryptApi& api) {
  static BCRYPT_ALG_HANDLE provider = [&api] {
    BCRYPT_ALG_HANDLE opened = nullptr;
    api.openAlgorithmProvider(&opened, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    return opened;
  }();
  return provider;
}

void release(Sha256State* state) {
  if (state->hash != nullptr) state->api->destroyHash(state->hash);
  delete state;
}

}  // namespace

Sha256 sha256Begin() {
  auto* state = new Sha256State;
  if (const auto& api = bcryptApi()) {
    state->api = &*api;
    api->createHash(sha256Provider(*api), &state->hash, nullptr, 0, nullptr, 0, 0);
  }
  return Sha256{{state, release}};
}

void sha256Update(Sha256& hash, std::string_view bytes) {
  if (hash.state->hash == nullptr) return;
  while (!bytes.empty()) {
    ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(bytes.size(), 1u << 30));
    hash.state->api->hashData(hash.state->hash,
                              reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())), chunk, 0);
    bytes.remove_prefix(chunk);
  }
}

Sha256Digest sha256Finish(Sha256& hash) {
  Sha256Digest digest{};
  if (hash.state->hash == nullptr) return digest;
  hash.state->api->finishHash(hash.state->hash, digest.data(), static_cast<ULONG>(digest.size()),
                              0);
  return digest;
}

}  // namespace tarvo::platform
