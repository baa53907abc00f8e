#include "foundation/digest.hpp"

#include <algorithm>
#include <fstream>
#include <vector>

#include "foundation/files.hpp"

namespace tarvo {

std::string hexLower(const unsigned char* bytes, std::size_t count) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(count * 2);
  for (std::size_t i = 0; i < count; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0xF];
  }
  return out;
}

std::string sha256Hex(std::string_view bytes) {
  auto hash = platform::sha256Begin();
  platform::sha256Update(hash, bytes);
  auto digest = platform::sha256Finish(hash);
  return hexLower(digest.data(), digest.size());
}

Result<std::string> sha256FileHex(const std::string& path) {
  std::ifstream in(fsPath(path), std::ios::binary);
  if (!in) return fail("open " + path + ": cannot be read", ErrorKind::notFound);
  auto hash = platform::sha256Begin();
  std::vector<char> buffer(1 << 20);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    auto got = in.gcount();
    if (got > 0)
      platform::sha256Update(hash, std::string_view(buffer.data(), static_cast<std::size_t>(got)));
  }
  if (in.bad()) return fail("read " + path + " failed");
  auto digest = platform::sha256Finish(hash);
  return hexLower(digest.data(), digest.size());
}

std::string hmacSha256Hex(std::string_view key, std::string_view message) {
  constexpr std::size_t block = 64;
  std::string padded(block, '\0');
  if (key.size() > block) {
    auto hash = platform::sha256Begin();
    platform::sha256Update(hash, key);
    auto digest = platform::sha256Finish(hash);
    std::copy(digest.begin(), digest.end(), padded.begin());
  } else {
    std::copy(key.begin(), key.end(), padded.begin());
  }
  std::string inner = padded;
  std::string outer = padded;
  for (std::size_t i = 0; i < block; ++i) {
    inner[i] = static_cast<char>(inner[i] ^ 0x36);
    outer[i] = static_cast<char>(outer[i] ^ 0x5c);
  }
  auto first = platform::sha256Begin();
  platform::sha256Update(first, inner);
  platform::sha256Update(first, message);
  auto innerDigest = platform::sha256Finish(first);
  auto second = platform::sha256Begin();
  platform::sha256Update(second, outer);
  platform::sha256Update(second, std::string_view(reinterpret_cast<const char*>(innerDigest.data()),
                                                  innerDigest.size()));
  auto digest = platform::sha256Finish(second);
  return hexLower(digest.data(), digest.size());
}

}  // namespace tarvo
