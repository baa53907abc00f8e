// A lock that spans processes: the installer, the setup requests it serves and
// the service all save the same files, and a lock inside one process cannot
// keep them apart. It is held on a lock file beside the data it guards.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/error.hpp"

namespace tarvo::platform {

// Held until destroyed (or the process ends, which the system turns into a
// release, so a crashed holder never leaves the lock stuck).
struct FileLock {
  std::intptr_t handle = -1;  // a descriptor or a HANDLE

  FileLock() = default;
  explicit FileLock(std::intptr_t held) : handle(held) {}
  FileLock(FileLock&& other) noexcept : handle(other.handle) { other.handle = -1; }
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();
};

// Opens (creating it when missing, owner-only) the lock file and takes an
// exclusive lock on it: LockFileEx on Windows, flock on POSIX. Waits at most
// `patience` for another holder; then fails with kind timeout, so that a hung
// process elsewhere cannot hang this one.
Result<FileLock> lockFile(const std::string& path, std::chrono::milliseconds patience);

}  // namespace tarvo::platform
