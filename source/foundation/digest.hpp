#pragma once

#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/sha256.hpp"

namespace tarvo {

std::string hexLower(const unsigned char* bytes, std::size_t count);
std::string sha256Hex(std::string_view bytes);

// HMAC-SHA256 of the message under the key, as lower-case hex.
std::string hmacSha256Hex(std::string_view key, std::string_view message);

// SHA-256 of a whole file, streamed in large blocks.
Result<std::string> sha256FileHex(const std::string& path);

}  // namespace tarvo
