#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "platform/file.hpp"
#include "platform/private_access.hpp"
#include "platform/win32/handle.hpp"
#include "platform/win32/security_descriptor.hpp"
#include "platform/win32/trust_internal.hpp"
#include "platform/win32/wide.hpp"

namespace tarvo::platform {

namespace {

using MoveFileExWProc = BOOL WINAPI(LPCWSTR, LPCWSTR, DWORD);

MoveFileExWProc* procMoveFileExW() {
  static MoveFileExWProc* proc = systemProc<MoveFileExWProc>(L"kernel32.dll", "MoveFileExW");
  return proc;
}

constexpr DWORD moveFileReplaceExisting = 1;
constexpr DWORD moveFileWriteThrough = 8;

// Another program (a virus scanner, a backup tool, an older reader of ours)
// may hold either file open without delete sharing for a moment. Such a
// move is tried again for a short while before the error is reported.
constexpr auto moveRetryWindow = std::chrono::seconds(2);
constexpr auto moveRetryPause = std::chrono::milliseconds(50);

bool heldByAnother(DWORD code) {
  return code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED ||
         code == ERROR_LOCK_VIOLATION;
}

constexpr DWORD shareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// FileRenameInfoEx, declared only by newer headers than the cross compiler's.
constexpr auto fileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD renameReplaceIfExists = 0x1;
constexpr DWORD renamePosixSemantics = 0x2;

// Replaces the destination the way rename() does on POSIX: the old file is
// unlinked even while readers hold it open with delete sharing, which
// MoveFileExW refuses with access denied. Windows 10 1607 and later on NTFS;
// elsewhere (older systems, FAT, Wine) the call reports that it is not
// supported. Returns the Windows error code, 0 on success.
DWORD renameReplacing(const std::wstring& source, const std::wstring& destination) {
  // Write access only for the flush below, the write-through of MoveFileExW.
  HANDLE file = ::CreateFileW(source.c_str(), DELETE | SYNCHRONIZE | GENERIC_WRITE, shareAll,
                              nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return ::GetLastError();
  std::size_t nameBytes = destination.size() * sizeof(wchar_t);
  std::vector<std::byte> buffer(sizeof(FILE_RENAME_INFO) + nameBytes);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  // The first member is a BOOLEAN in older headers and a union with the
  // DWORD Flags in newer ones; the flags form is what FileRenameInfoEx reads.
  DWORD flags = renameReplaceIfExists | renamePosixSemantics;
  std::memcpy(buffer.data(), &flags, sizeof flags);
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(nameBytes);
  std::memcpy(info->FileName, destination.data(), nameBytes);
  DWORD code = 0;
  if (!::SetFileInformationByHandle(file, fileRenameInfoEx, info,
                                    static_cast<DWORD>(buffer.size()))) {
    code = ::GetLastError();
  } else {
    ::FlushFileBuffers(file);
  }
  ::CloseHandle(file);
  return code;
}

bool notSupportedHere(DWORD code) {
  return code == ERROR_INVALID_PARAMETER || code == ERROR_NOT_SUPPORTED ||
         code == ERROR_INVALID_FUNCTION || code == ERROR_CALL_NOT_IMPLEMENTED;
}

HANDLE openForWrite(const std::string& path, DWORD access, DWORD disposition,
                    SECURITY_ATTRIBUTES* attributes = nullptr) {
  auto wide = ptr(path);
  if (!wide) {
    ::SetLastError(ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }
  return ::CreateFileW(wide->c_str(), access, shareAll, attributes, disposition,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

Status moveFile(const std::string& source, const std::string& destination, bool replace,
                bool waitWhileHeld) {
  auto from = ptr(source);
  auto to = ptr(destination);
  if (!from || !to) return fail("invalid argument: path contains a NUL character");
  MoveFileExWProc* move = procMoveFileExW();
  if (move == nullptr) return fail("MoveFileExW failed");
  DWORD flags = moveFileWriteThrough | (replace ? moveFileReplaceExisting : 0);
  auto deadline = std::chrono::steady_clock::now() + moveRetryWindow;
  bool posixRename = replace;
  while (true) {
    if (posixRename) {
      DWORD code = renameReplacing(*from, *to);
      if (code == 0) return {};
      posixRename = !notSupportedHere(code);
    }
    // The classic move decides every other case and gives the error that
    // is reported, the same one as when there was no other way.
    if (move(from->c_str(), to->c_str(), flags) != 0) return {};
    DWORD code = ::GetLastError();
    if (code == 0) return fail("MoveFileExW failed");
    if (!waitWhileHeld || !heldByAnother(code) || std::chrono::steady_clock::now() >= deadline) {
      return windowsFailure(code);
    }
    std::this_thread::sleep_for(moveRetryPause);
  }
}

bool appendOnce(const std::string& path, std::string_view bytes) {
  HANDLE file = openForWrite(path, FILE_APPEND_DATA, OPEN_ALWAYS);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  BOOL ok = ::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  ::CloseHandle(file);
  return ok && written == bytes.size();
}

namespace {
Status writeSynced(const std::string& path, DWORD disposition, std::string_view bytes,
                   SECURITY_ATTRIBUTES* attributes = nullptr) {
  HANDLE file = openForWrite(path, GENERIC_WRITE, disposition, attributes);
  if (file == INVALID_HANDLE_VALUE) return windowsFailure(::GetLastError());
  DWORD written = 0;
  if (!::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
      written != bytes.size() || !::FlushFileBuffers(file)) {
    DWORD code = ::GetLastError();
    ::CloseHandle(file);
    return windowsFailure(code);
  }
  if (!::CloseHandle(file)) return windowsFailure(::GetLastError());
  return {};
}
}  // namespace

Status writeWhole(const std::string& path, std::string_view bytes) {
  return writeSynced(path, CREATE_ALWAYS, bytes);
}

Status writeNewFile(const std::string& path, std::string_view bytes) {
  auto descriptor = securityDescriptorFromSddl(privateFileSddl);
  if (!descriptor) return fail(descriptor.error());
  SECURITY_ATTRIBUTES attributes = securityAttributes(*descriptor);
  return writeSynced(path, CREATE_NEW, bytes, &attributes);
}

Result<std::string> readFileShared(const std::string& path, std::size_t maxBytes) {
  auto wide = ptr(path);
  if (!wide) return fail("invalid argument: path contains a NUL character");
  HANDLE file = ::CreateFileW(wide->c_str(), GENERIC_READ, shareAll, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return windowsFailure(::GetLastError());
  std::string content;
  char buffer[8192];
  while (content.size() < maxBytes) {
    DWORD want = static_cast<DWORD>(std::min(sizeof buffer, maxBytes - content.size()));
    DWORD got = 0;
    if (!::ReadFile(file, buffer, want, &got, nullptr) || got == 0) break;
    content.append(buffer, got);
  }
  ::CloseHandle(file);
  return content;
}

Status createPrivateFolder(const std::string& path) {
  auto wide = ptr(path);
  if (!wide) return fail("invalid argument: path contains a NUL character");
  auto descriptor = securityDescriptorFromSddl(privateFolderSddl);
  if (!descriptor) return fail(descriptor.error());
  SECURITY_ATTRIBUTES attributes = securityAttributes(*descriptor);
  if (!::CreateDirectoryW(wide->c_str(), &attributes)) return windowsFailure(::GetLastError());
  return {};
}

Result<bool> othersMayWrite(const std::string& folder) {
  return daclGrantsOthersWrite(folder);
}

namespace {

std::optional<BY_HANDLE_FILE_INFORMATION> fileIdentity(const std::string& path) {
  // No access rights are needed to read a file's identity, and full sharing
  // lets the running executable or a file held by another program be asked.
  auto wide = ptr(path);
  if (!wide) return std::nullopt;
  HANDLE file = ::CreateFileW(wide->c_str(), 0, shareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  BOOL got = ::GetFileInformationByHandle(file, &info);
  ::CloseHandle(file);
  if (!got) return std::nullopt;
  return info;
}

}  // namespace

std::optional<bool> sameFile(const std::string& first, const std::string& second) {
  auto a = fileIdentity(first);
  auto b = fileIdentity(second);
  if (!a || !b) return std::nullopt;
  return a->dwVolumeSerialNumber == b->dwVolumeSerialNumber &&
         a->nFileIndexHigh == b->nFileIndexHigh && a->nFileIndexLow == b->nFileIndexLow;
}

Status markExecutable(const std::string&) {
  return {};
}

namespace {

bool missingCode(DWORD code) {
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

// The attributes of the item itself as its folder lists it: GetFileAttributesW
// does not follow a link at the name; where it is refused (a file that is
// open without sharing, such as the paging file), the folder's listing tells.
Result<DWORD> attributesOf(const std::wstring& full) {
  DWORD attributes = ::GetFileAttributesW(extended(full).c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) return attributes;
  const DWORD code = ::GetLastError();
  if (code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION) {
    WIN32_FIND_DATAW found{};
    HANDLE search = ::FindFirstFileExW(extended(full).c_str(), FindExInfoBasic, &found,
                                       FindExSearchNameMatch, nullptr, 0);
    if (search != INVALID_HANDLE_VALUE) {
      ::FindClose(search);
      return found.dwFileAttributes;
    }
  }
  return windowsFailure(code);
}

// Opens the item itself, never what a link there leads to, for deleting it,
// and a folder also for listing it through this handle (FindFirstFileExW
// would open it again without delete sharing, which this handle's delete
// access refuses). A folder without delete sharing: while it is open nobody
// else can rename or delete it, so a folder being emptied keeps its name
// and its place in the tree.
Handle openToRemove(const std::wstring& full, bool folder) {
  constexpr DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | (folder ? 0 : FILE_SHARE_DELETE);
  const DWORD access =
      DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE | (folder ? FILE_LIST_DIRECTORY : DWORD{0});
  HANDLE item = ::CreateFileW(extended(full).c_str(), access | FILE_WRITE_ATTRIBUTES, share,
                              nullptr, OPEN_EXISTING, flags, nullptr);
  if (item == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_ACCESS_DENIED) {
    // Deleting needs no right to change attributes; only a read-only item does.
    item = ::CreateFileW(extended(full).c_str(), access, share, nullptr, OPEN_EXISTING, flags,
                         nullptr);
  }
  return Handle{item};
}

// Marks the opened item for deletion; it goes when its handle closes. A
// read-only item refuses that until its attribute is cleared, on the handle.
DWORD markDeleted(HANDLE item) {
  FILE_DISPOSITION_INFO disposition{TRUE};
  if (::SetFileInformationByHandle(item, FileDispositionInfo, &disposition, sizeof disposition)) {
    return 0;
  }
  const DWORD code = ::GetLastError();
  FILE_BASIC_INFO basic{};
  if (code != ERROR_ACCESS_DENIED ||
      !::GetFileInformationByHandleEx(item, FileBasicInfo, &basic, sizeof basic) ||
      (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) == 0) {
    return code;
  }
  // Zero times are left as they are.
  FILE_BASIC_INFO writable{};
  writable.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  if (!::SetFileInformationByHandle(item, FileBasicInfo, &writable, sizeof writable)) return code;
  if (::SetFileInformationByHandle(item, FileDispositionInfo, &disposition, sizeof disposition)) {
    return 0;
  }
  return ::GetLastError();
}

// A folder of the tree being emptied, held open (openToRemove) until it is
// empty and deleted through its own handle.
struct FolderToEmpty {
  std::wstring full;
  Handle handle;
  std::vector<std::pair<std::wstring, DWORD>> entries;  // names and attributes as listed
  std::size_t next = 0;
};

// Lists the folder through its own handle: what is listed is what was
// opened, whatever is renamed meanwhile.
Status listEntries(FolderToEmpty& folder) {
  std::vector<std::uint64_t> buffer(8192);  // 64 KiB, aligned for the records
  auto kind = FileFullDirectoryRestartInfo;
  while (true) {
    if (!::GetFileInformationByHandleEx(folder.handle.value, kind, buffer.data(),
                                        static_cast<DWORD>(buffer.size() * sizeof buffer[0]))) {
      const DWORD code = ::GetLastError();
      if (code == ERROR_NO_MORE_FILES) return {};
      return fail(wrap(windowsError(code), "listing " + shown(folder.full)));
    }
    kind = FileFullDirectoryInfo;
    const auto* at = reinterpret_cast<const std::byte*>(buffer.data());
    while (true) {
      const auto* entry = reinterpret_cast<const FILE_FULL_DIR_INFO*>(at);
      std::wstring_view name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") folder.entries.emplace_back(name, entry->FileAttributes);
      if (entry->NextEntryOffset == 0) break;
      at += entry->NextEntryOffset;
    }
  }
}

// Deletes the item at once when it is a file or a link of any kind, judged
// by its handle and by how its folder listed it (Wine shows a link only in
// the listing); a folder is opened for listing and queued to be emptied.
Status removeOrQueue(const std::wstring& full, DWORD listed, std::vector<FolderToEmpty>& folders) {
  bool asFolder =
      (listed & FILE_ATTRIBUTE_DIRECTORY) != 0 && (listed & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
  // A second try when the item turned into a folder after it was listed.
  for (int attempt = 0; attempt < 2; ++attempt) {
    Handle item = openToRemove(full, asFolder);
    if (!item.valid()) {
      const DWORD code = ::GetLastError();
      if (missingCode(code)) return {};
      return fail(wrap(windowsError(code), shown(full)));
    }
    BY_HANDLE_FILE_INFORMATION opened{};
    if (!::GetFileInformationByHandle(item.value, &opened)) {
      return fail(wrap(windowsError(::GetLastError()), shown(full)));
    }
    if (((listed | opened.dwFileAttributes) & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
        (opened.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      if (DWORD code = markDeleted(item.value); code != 0) {
        return fail(wrap(windowsError(code), shown(full)));
      }
      return {};
    }
    if (asFolder) {
      folders.push_back({full, std::move(item), {}, 0});
      return listEntries(folders.back());
    }
    asFolder = true;
  }
  return fail(shown(full) + " changed while it was removed");
}

}  // namespace

Result<ItemKind> itemKind(const std::string& path) {
  if (path.empty()) return ItemKind::missing;
  auto full = fullPath(path);
  if (!full) return fail(full.error());
  auto attributes = attributesOf(*full);
  if (!attributes) {
    if (missingCode(static_cast<DWORD>(attributes.error().code))) return ItemKind::missing;
    return fail(attributes.error());
  }
  if ((*attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return ItemKind::link;
  return (*attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? ItemKind::folder : ItemKind::file;
}

Status removeTreeNoFollow(const std::string& path) {
  auto top = fullPath(path);
  if (!top) return fail(top.error());
  auto attributes = attributesOf(*top);
  if (!attributes) {
    if (missingCode(static_cast<DWORD>(attributes.error().code))) return {};
    return fail(wrap(attributes.error(), shown(*top)));
  }
  std::vector<FolderToEmpty> folders;
  if (auto first = removeOrQueue(*top, *attributes, folders); !first) return first;
  while (!folders.empty()) {
    FolderToEmpty& folder = folders.back();
    if (folder.next < folder.entries.size()) {
      const auto [name, listed] = folder.entries[folder.next++];
      // The folder's handle pins its name, and those of the folders above
      // it, so the child's path leads into this folder and nowhere else.
      if (auto removed = removeOrQueue(childOf(folder.full, name.c_str()), listed, folders);
          !removed) {
        return removed;
      }
      continue;
    }
    if (DWORD code = markDeleted(folder.handle.value); code != 0) {
      return fail(wrap(windowsError(code), shown(folder.full)));
    }
    folders.pop_back();  // closing its handle deletes it
  }
  return {};
}

}  // namespace tarvo::platform

namespace tarvo::platform {

Result<WriteFile> openForWriting(const std::string& path) {
  auto wide = ptr(path);
  if (!wide) return fail("invalid argument: path contains a NUL character");
  HANDLE handle = ::CreateFileW(wide->c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                                nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return windowsFailure(::GetLastError());
  WriteFile file;
  file.handle = reinterpret_cast<std::intptr_t>(handle);
  return file;
}

Result<WriteFile> openForAppending(const std::string& path) {
  auto wide = ptr(path);
  if (!wide) return fail("invalid argument: path contains a NUL character");
  HANDLE handle = ::CreateFileW(wide->c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                                nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return windowsFailure(::GetLastError());
  LARGE_INTEGER end{};
  if (!::SetFilePointerEx(handle, end, nullptr, FILE_END)) {
    DWORD code = ::GetLastError();
    ::CloseHandle(handle);
    return windowsFailure(code);
  }
  WriteFile file;
  file.handle = reinterpret_cast<std::intptr_t>(handle);
  return file;
}

namespace {
Status writeAllHandle(HANDLE handle, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(handle, bytes.data(), chunk, &written, nullptr)) {
      return windowsFailure(::GetLastError());
    }
    bytes.remove_prefix(written);
  }
  return {};
}

Status flushBuffer(WriteFile& file) {
  if (file.buffer.empty()) return {};
  Status written = writeAllHandle(reinterpret_cast<HANDLE>(file.handle), file.buffer);
  file.buffer.clear();
  return written;
}
}  // namespace

Status writeChunk(WriteFile& file, std::string_view bytes) {
  if (file.handle == -1) return windowsFailure(ERROR_INVALID_HANDLE);
  if (file.buffer.size() + bytes.size() > writeBlockBytes) {
    if (auto flushed = flushBuffer(file); !flushed) return flushed;
  }
  if (bytes.size() >= writeBlockBytes)
    return writeAllHandle(reinterpret_cast<HANDLE>(file.handle), bytes);
  file.buffer.append(bytes);
  return {};
}

Status closeFile(WriteFile& file) {
  if (file.handle == -1) return {};
  Status flushed = flushBuffer(file);
  BOOL closed = ::CloseHandle(reinterpret_cast<HANDLE>(file.handle));
  DWORD code = ::GetLastError();
  file.handle = -1;
  if (!flushed) return flushed;
  if (!closed) return windowsFailure(code);
  return {};
}

WriteFile& WriteFile::operator=(WriteFile&& other) noexcept {
  if (this != &other) {
    if (handle != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle));
    handle = std::exchange(other.handle, -1);
    buffer = std::move(other.buffer);
  }
  return *this;
}

WriteFile::~WriteFile() {
  if (handle != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle));
}

}  // namespace tarvo::platform
