#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/file.hpp"
#include "platform/posix/errno_error.hpp"

namespace tarvo::platform {

namespace {

void syncPath(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

std::string parentOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace

Status moveFile(const std::string& source, const std::string& destination, bool replace,
                bool /*waitWhileHeld*/) {
  if (!replace) {
    // link() refuses an existing destination atomically, the same contract as
    // MoveFileExW without MOVEFILE_REPLACE_EXISTING.
    if (::link(source.c_str(), destination.c_str()) != 0) {
      if (errno != EPERM && errno != EXDEV && errno != ENOSYS) return errnoError(errno);
      struct stat st {};
      if (::lstat(destination.c_str(), &st) == 0) return errnoError(EEXIST);
      if (::rename(source.c_str(), destination.c_str()) != 0) return errnoError(errno);
    } else if (::unlink(source.c_str()) != 0) {
      return errnoError(errno);
    }
  } else if (::rename(source.c_str(), destination.c_str()) != 0) {
    return errnoError(errno);
  }
  // Like MOVEFILE_WRITE_THROUGH, the move itself is made durable: the folder
  // entry is synced. The content was synced by whoever wrote the file when
  // that matters (writeWhole does), so a large download is not flushed again.
  syncPath(parentOf(destination), O_RDONLY | O_DIRECTORY);
  return {};
}

bool appendOnce(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  ssize_t written;
  do {
    written = ::write(fd, bytes.data(), bytes.size());
  } while (written < 0 && errno == EINTR);
  ::close(fd);
  return written == static_cast<ssize_t>(bytes.size());
}

namespace {
Status writeSynced(const std::string& path, int flags, mode_t mode, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, mode);
  if (fd < 0) return errnoError(errno);
  if (!writeAll(fd, bytes) || ::fsync(fd) != 0) {
    int saved = errno;
    ::close(fd);
    return errnoError(saved);
  }
  if (::close(fd) != 0) return errnoError(errno);
  return {};
}
}  // namespace

Status writeWhole(const std::string& path, std::string_view bytes) {
  return writeSynced(path, O_TRUNC, 0644, bytes);
}

Status writeNewFile(const std::string& path, std::string_view bytes) {
  return writeSynced(path, O_EXCL, 0600, bytes);
}

Result<std::string> readFileShared(const std::string& path, std::size_t maxBytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errnoError(errno);
  std::string content;
  char buffer[8192];
  while (content.size() < maxBytes) {
    std::size_t want = std::min(sizeof buffer, maxBytes - content.size());
    ssize_t got = ::read(fd, buffer, want);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return content;
}

Status createPrivateFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0) return errnoError(errno);
  // The umask may have taken bits away; the folder is exactly owner-only.
  if (::chmod(path.c_str(), 0700) != 0) return errnoError(errno);
  return {};
}

Result<bool> othersMayWrite(const std::string& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return errnoError(errno);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return true;
  return st.st_uid != ::geteuid() && st.st_uid != 0;
}

std::optional<bool> sameFile(const std::string& first, const std::string& second) {
  struct stat a {};
  struct stat b {};
  if (::stat(first.c_str(), &a) != 0 || ::stat(second.c_str(), &b) != 0) return std::nullopt;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

Status markExecutable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errnoError(errno);
  if (::chmod(path.c_str(), st.st_mode | S_IXUSR | S_IXGRP | S_IXOTH) != 0)
    return errnoError(errno);
  return {};
}

}  // namespace tarvo::platform

namespace tarvo::platform {

Result<WriteFile> openForWriting(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_TRUNC | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return errnoError(errno);
  WriteFile file;
  file.handle = fd;
  return file;
}

Result<WriteFile> openForAppending(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return errnoError(errno);
  WriteFile file;
  file.handle = fd;
  return file;
}

namespace {
Status flushBuffer(WriteFile& file) {
  if (file.buffer.empty()) return {};
  bool written = writeAll(static_cast<int>(file.handle), file.buffer);
  file.buffer.clear();
  if (!written) return errnoError(errno);
  return {};
}
}  // namespace

Status writeChunk(WriteFile& file, std::string_view bytes) {
  if (file.handle < 0) return errnoError(EBADF);
  if (file.buffer.size() + bytes.size() > writeBlockBytes) {
    if (auto flushed = flushBuffer(file); !flushed) return flushed;
  }
  if (bytes.size() >= writeBlockBytes) {
    if (!writeAll(static_cast<int>(file.handle), bytes)) return errnoError(errno);
    return {};
  }
  file.buffer.append(bytes);
  return {};
}

Status closeFile(WriteFile& file) {
  if (file.handle < 0) return {};
  Status flushed = flushBuffer(file);
  int result = ::close(static_cast<int>(file.handle));
  int saved = errno;
  file.handle = -1;
  if (!flushed) return flushed;
  if (result != 0) return errnoError(saved);
  return {};
}

WriteFile& WriteFile::operator=(WriteFile&& other) noexcept {
  if (this != &other) {
    if (handle != -1) ::close(static_cast<int>(handle));
    handle = std::exchange(other.handle, -1);
    buffer = std::move(other.buffer);
  }
  return *this;
}

WriteFile::~WriteFile() {
  if (handle != -1) ::close(static_cast<int>(handle));
}

}  // namespace tarvo::platform
