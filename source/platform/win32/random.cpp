#include <windows.h>

#include "platform/random.hpp"
#include "platform/win32/bcrypt_api.hpp"

namespace tarvo::platform {

Result<std::vector<std::uint8_t>> secureRandomBytes(std::size_t count) {
  const auto& api = bcryptApi();
  if (!api) return fail(api.error());
  std::vector<std::uint8_t> bytes(count);
  NTSTATUS status = api->genRandom(nullptr, bytes.data(), static_cast<ULONG>(bytes.size()),
                                   BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (status < 0) return fail("BCryptGenRandom failed", ErrorKind::other, status);
  return bytes;
}

}  // namespace tarvo::platform
