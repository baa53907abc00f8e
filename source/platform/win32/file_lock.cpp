#include <windows.h>

#include <thread>

#include "platform/file_lock.hpp"
#include "platform/private_access.hpp"
#include "platform/win32/security_descriptor.hpp"
#include "platform/win32/wide.hpp"

namespace tarvo::platform {

namespace {
constexpr auto retryPause = std::chrono::milliseconds(5);

void release(std::intptr_t handle) {
  if (handle == -1) return;
  // Closing the handle releases the byte-range lock as well.
  ::CloseHandle(reinterpret_cast<HANDLE>(handle));
}
}  // namespace

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release(handle);
    handle = other.handle;
    other.handle = -1;
  }
  return *this;
}

FileLock::~FileLock() {
  release(handle);
}

Result<FileLock> lockFile(const std::string& path, std::chrono::milliseconds patience) {
  auto wide = ptr(path);
  if (!wide) return fail("invalid argument: path contains a NUL character");
  // Owner-only like the POSIX lock file: a user who could open it could also
  // hold the lock and stall every save. The descriptor counts only when the
  // file is created here.
  auto descriptor = securityDescriptorFromSddl(privateFileSddl);
  if (!descriptor) return fail(descriptor.error());
  SECURITY_ATTRIBUTES attributes = securityAttributes(*descriptor);
  HANDLE file = ::CreateFileW(wide->c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &attributes,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return windowsFailure(::GetLastError());
  FileLock lock(reinterpret_cast<std::intptr_t>(file));
  auto deadline = std::chrono::steady_clock::now() + patience;
  while (true) {
    OVERLAPPED at{};
    if (::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
      return lock;
    }
    DWORD code = ::GetLastError();
    if (code != ERROR_LOCK_VIOLATION && code != ERROR_IO_PENDING) return windowsFailure(code);
    if (std::chrono::steady_clock::now() >= deadline) {
      return fail("lock " + path + ": held by another process", ErrorKind::timeout);
    }
    std::this_thread::sleep_for(retryPause);
  }
}

}  // namespace tarvo::platform
