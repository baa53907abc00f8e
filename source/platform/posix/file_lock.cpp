#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <thread>

#include "platform/file_lock.hpp"
#include "platform/posix/errno_error.hpp"

namespace tarvo::platform {

namespace {
constexpr auto retryPause = std::chrono::milliseconds(5);
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (handle >= 0) ::close(static_cast<int>(handle));
    handle = other.handle;
    other.handle = -1;
  }
  return *this;
}

FileLock::~FileLock() {
  // Closing the descriptor releases the flock.
  if (handle >= 0) ::close(static_cast<int>(handle));
}

Result<FileLock> lockFile(const std::string& path, std::chrono::milliseconds patience) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errnoError(errno);
  FileLock lock(fd);
  auto deadline = std::chrono::steady_clock::now() + patience;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return errnoError(errno);
    if (std::chrono::steady_clock::now() >= deadline) {
      return fail("lock " + path + ": held by another process", ErrorKind::timeout);
    }
    std::this_thread::sleep_for(retryPause);
  }
  return lock;
}

}  // namespace tarvo::platform
