#include <sys/random.h>

#include <cerrno>

#include "platform/posix/errno_error.hpp"
#include "platform/random.hpp"

namespace tarvo::platform {

Result<std::vector<std::uint8_t>> secureRandomBytes(std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  std::size_t filled = 0;
  while (filled < count) {
    ssize_t got = ::getrandom(bytes.data() + filled, count - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errnoError(errno);
    }
    filled += static_cast<std::size_t>(got);
  }
  return bytes;
}

}  // namespace tarvo::platform
