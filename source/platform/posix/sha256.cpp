#include <openssl/evp.h>

#include "platform/sha256.hpp"

namespace tarvo::platform {

struct Sha256State {
  EVP_MD_CTX* context;
};

namespace {
void release(Sha256State* state) {
  EVP_MD_CTX_free(state->context);
  delete state;
}
}  // namespace

Sha256 sha256Begin() {
  auto* state = new Sha256State{EVP_MD_CTX_new()};
  EVP_DigestInit_ex(state->context, EVP_sha256(), nullptr);
  return Sha256{{state, release}};
}

void sha256Update(Sha256& hash, std::string_view bytes) {
  EVP_DigestUpdate(hash.state->context, bytes.data(), bytes.size());
}

Sha256Digest sha256Finish(Sha256& hash) {
  Sha256Digest digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(hash.state->context, digest.data(), &length);
  return digest;
}

}  // namespace tarvo::platform
