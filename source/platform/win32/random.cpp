#include <windows.h>

#include <bcrypt.h>

#include "platform/random.hpp"
#include "platform/win32/wide.hpp"

namespace tarvo::platform {

Result<std::vector<std::uint8_t>> secureRandomBytes(std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  NTSTATUS status = ::BCryptGenRandom(nullptr, bytes.data(), static_cast<ULONG>(bytes.size()),
                                      BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (status < 0) return fail("BCryptGenRandom failed", ErrorKind::other, status);
  return bytes;
}

}  // namespace tarvo::platform
