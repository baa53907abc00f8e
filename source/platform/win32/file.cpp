#include <windows.h>

#include "platform/file.hpp"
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

HANDLE openForWrite(const std::string& path, DWORD access, DWORD disposition) {
  auto wide = ptr(path);
  if (!wide) return INVALID_HANDLE_VALUE;
  return ::CreateFileW(wide->c_str(), access,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, disposition,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

Status moveFile(const std::string& source, const std::string& destination, bool replace) {
  auto from = ptr(source);
  auto to = ptr(destination);
  if (!from || !to) return fail("invalid argument: path contains a NUL character");
  MoveFileExWProc* move = procMoveFileExW();
  if (move == nullptr) return fail("MoveFileExW failed");
  DWORD flags = moveFileWriteThrough | (replace ? moveFileReplaceExisting : 0);
  if (move(from->c_str(), to->c_str(), flags) != 0) return {};
  DWORD code = ::GetLastError();
  if (code != 0) return windowsFailure(code);
  return fail("MoveFileExW failed");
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
Status writeSynced(const std::string& path, DWORD disposition, std::string_view bytes) {
  HANDLE file = openForWrite(path, GENERIC_WRITE, disposition);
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
  return writeSynced(path, CREATE_NEW, bytes);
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
  file.buffer.reserve(writeBlockBytes);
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

}  // namespace tarvo::platform
