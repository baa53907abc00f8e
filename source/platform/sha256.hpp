// Streaming SHA-256 (OpenSSL on POSIX, BCrypt on Windows).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

namespace tarvo::platform {

struct Sha256State;

struct Sha256 {
  std::unique_ptr<Sha256State, void (*)(Sha256State*)> state{nullptr, nullptr};
};

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256 sha256Begin();
void sha256Update(Sha256& hash, std::string_view bytes);
Sha256Digest sha256Finish(Sha256& hash);

}  // namespace tarvo::platform
