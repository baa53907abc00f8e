#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/file.hpp"
#include "platform/private_access.hpp"
#include "platform/win32/security_descriptor.hpp"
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
