#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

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

Result<ItemKind> itemKind(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return ItemKind::missing;
    return errnoError(errno);
  }
  if (S_ISLNK(st.st_mode)) return ItemKind::link;
  return S_ISDIR(st.st_mode) ? ItemKind::folder : ItemKind::file;
}

namespace {

// A folder being emptied, read through a descriptor that was opened
// relative to its parent's without following a link.
struct OpenFolder {
  DIR* entries = nullptr;
  std::string name;   // in its parent
  std::string shown;  // the whole path, for messages
  OpenFolder(DIR* opened, std::string inParent, std::string whole)
      : entries(opened), name(std::move(inParent)), shown(std::move(whole)) {}
  OpenFolder(OpenFolder&& other) noexcept
      : entries(std::exchange(other.entries, nullptr)),
        name(std::move(other.name)),
        shown(std::move(other.shown)) {}
  OpenFolder& operator=(OpenFolder&&) = delete;
  OpenFolder(const OpenFolder&) = delete;
  OpenFolder& operator=(const OpenFolder&) = delete;
  ~OpenFolder() {
    if (entries != nullptr) ::closedir(entries);
  }
};

Error itemError(int code, const std::string& item) {
  return wrap(errnoErrorValue(code), item);
}

// Opens the folder `name` below `parent` itself: a link there (even one put
// there since the listing) fails with ELOOP or ENOTDIR and is never entered.
DIR* openFolderBelow(int parent, const char* name) {
  int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  DIR* opened = ::fdopendir(fd);
  if (opened == nullptr) ::close(fd);
  return opened;
}

}  // namespace

Status removeTreeNoFollow(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return fail(itemError(errno, path));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(itemError(errno, path));
    return {};
  }
  std::vector<OpenFolder> folders;
  DIR* top = openFolderBelow(AT_FDCWD, path.c_str());
  if (top == nullptr) return fail(itemError(errno, path));
  folders.emplace_back(top, path, path);
  while (!folders.empty()) {
    OpenFolder& folder = folders.back();
    errno = 0;
    const dirent* entry = ::readdir(folder.entries);
    if (entry == nullptr) {
      if (errno != 0) return fail(itemError(errno, folder.shown));
      OpenFolder emptied = std::move(folders.back());
      folders.pop_back();
      const int parent = folders.empty() ? AT_FDCWD : ::dirfd(folders.back().entries);
      if (::unlinkat(parent, emptied.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        return fail(itemError(errno, emptied.shown));
      }
      continue;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string shown = folder.shown + "/" + name;
    const int at = ::dirfd(folder.entries);
    // Anything but a folder, a link to one included, is unlinked itself.
    if (::unlinkat(at, name.c_str(), 0) == 0 || errno == ENOENT) continue;
    if (errno != EISDIR && errno != EPERM) return fail(itemError(errno, shown));
    DIR* below = openFolderBelow(at, name.c_str());
    if (below == nullptr) {
      // Swapped for something else since the unlink was tried: tried once more.
      if (errno == ENOENT) continue;
      if ((errno == ELOOP || errno == ENOTDIR) && ::unlinkat(at, name.c_str(), 0) == 0) continue;
      return fail(itemError(errno, shown));
    }
    folders.emplace_back(below, name, shown);
  }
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
