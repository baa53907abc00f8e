// The few file operations whose guarantees differ per operating system.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.hpp"

namespace tarvo::platform {

// Moves a file. Windows: MoveFileExW with MOVEFILE_WRITE_THROUGH, plus
// MOVEFILE_REPLACE_EXISTING when replace is true. POSIX: the same contract
// (refuses an existing destination unless replace), then the folder is synced
// so that the move is durable when this returns. On Windows a file that
// another program holds open (a scanner, an indexer) is tried again for up to
// 2 s unless waitWhileHeld is false: a caller that paces its own attempts
// keeps its own timing.
Status moveFile(const std::string& source, const std::string& destination, bool replace,
                bool waitWhileHeld = true);

// Appends bytes with one write call on a file opened in append mode, created
// when missing. Returns false when the file could not be opened or written.
bool appendOnce(const std::string& path, std::string_view bytes);

// Creates or truncates the file and writes the bytes with one write call,
// then flushes them to disk.
Status writeWhole(const std::string& path, std::string_view bytes);

// Creates the file exclusively (fails when a file of that name exists) and
// private from its first byte: POSIX mode 0600; on Windows a protected DACL
// that grants only SYSTEM and Administrators (privateFileSddl), so nothing is
// inherited from the folder. Writes the bytes and flushes them to disk.
Status writeNewFile(const std::string& path, std::string_view bytes);

// Reads at most maxBytes from the start of a file. Windows opens it with
// read, write and delete sharing, so that a reader never makes an atomic
// replacement of the file fail. A read error after the open keeps what was
// read. A missing file is kind notFound, a refused open kind accessDenied.
Result<std::string> readFileShared(const std::string& path, std::size_t maxBytes);

// Creates one folder (its parent must exist), private from creation: POSIX
// mode 0700; on Windows a protected DACL granting only SYSTEM and
// Administrators, inherited by what is created inside (privateFolderSddl).
// An existing item of that name is kind alreadyExists.
Status createPrivateFolder(const std::string& path);

// Whether accounts other than the system, the administrators and the
// folder's owner may create or change entries in the folder. Windows: an
// allow entry that applies to the folder itself and gives Everyone, Users,
// Authenticated Users or Interactive a right to add, delete or re-permission
// entries. POSIX: a group or other write bit, or an owner that is neither
// this process's user nor root.
Result<bool> othersMayWrite(const std::string& folder);

// Whether two paths name one file on disk: the same volume and file index on
// Windows, the same device and inode on POSIX, so links and short names count
// as the same file. Nullopt when either cannot be examined (missing, refused).
std::optional<bool> sameFile(const std::string& first, const std::string& second);

// Lets the owner run the file (POSIX mode bits); Windows decides that by the
// file's name, so there this does nothing.
Status markExecutable(const std::string& path);

// What a path names, looked at itself: a link is never followed.
enum class ItemKind {
  missing,
  file,
  folder,
  // POSIX: a symbolic link. Windows: any reparse point (a symbolic link, a
  // junction or mount point, or one of another kind), told by the
  // FILE_ATTRIBUTE_REPARSE_POINT attribute: what it leads to, if anything,
  // is somewhere else than where it is looked for.
  link,
};

// The kind of the item at the path; missing when the path or a folder on it
// does not exist, an error when the system cannot tell (a refused lookup).
Result<ItemKind> itemKind(const std::string& path);

// Deletes the item and, when it is a folder, everything in it. A link (a
// reparse point on Windows) is deleted itself, wherever it lies in the tree,
// and is never entered nor is what it leads to touched. Windows: each item
// is opened as itself (FILE_FLAG_OPEN_REPARSE_POINT) and deleted through that
// handle, and a folder being emptied is held open without delete sharing,
// so that nobody can rename it and put a junction at its name meanwhile;
// a read-only file is deleted all the same. POSIX: the same walk, relative
// to open folder descriptors (openat, unlinkat), never following a link. A
// missing path is no error; the first failure ends the walk and names the
// item.
Status removeTreeNoFollow(const std::string& path);

}  // namespace tarvo::platform

namespace tarvo::platform {

// A file written front to back in large blocks (downloads, extraction).
// Small chunks are gathered into one write; the buffer grows only as far as
// they need, because an extraction opens thousands of small files.
// It owns its descriptor or HANDLE: a way out that skips closeFile (an early
// return, an exception) still closes it, dropping what was buffered, so that
// no handle leaks and, on Windows, none blocks a later replace of the file.
// Call closeFile where the last block's write matters.
struct WriteFile {
  std::intptr_t handle = -1;  // a descriptor or a HANDLE
  std::string buffer;

  WriteFile() = default;
  WriteFile(WriteFile&& other) noexcept
      : handle(std::exchange(other.handle, -1)), buffer(std::move(other.buffer)) {}
  WriteFile& operator=(WriteFile&& other) noexcept;
  WriteFile(const WriteFile&) = delete;
  WriteFile& operator=(const WriteFile&) = delete;
  ~WriteFile();
};

inline constexpr std::size_t writeBlockBytes = 1 << 20;

// Creates or truncates the file for writing.
Result<WriteFile> openForWriting(const std::string& path);
// Opens the file for writing at its end, creating it when missing.
Result<WriteFile> openForAppending(const std::string& path);
Status writeChunk(WriteFile& file, std::string_view bytes);
// Flushes what is buffered and closes; safe to call twice.
Status closeFile(WriteFile& file);

}  // namespace tarvo::platform
