#include <windows.h>

#include "platform/system_info.hpp"
#include "platform/text.hpp"
#include "platform/win32/wide.hpp"

namespace tarvo::platform {

namespace {
using GlobalMemoryStatusExProc = BOOL WINAPI(LPMEMORYSTATUSEX);
using GetDiskFreeSpaceExWProc = BOOL WINAPI(LPCWSTR, PULARGE_INTEGER, PULARGE_INTEGER,
                                            PULARGE_INTEGER);
}  // namespace

std::optional<PhysicalMemory> physicalMemory() {
  static auto* proc = systemProc<GlobalMemoryStatusExProc>(L"kernel32.dll", "GlobalMemoryStatusEx");
  if (proc == nullptr) return std::nullopt;
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  if (proc(&status) == 0) return std::nullopt;
  return PhysicalMemory{status.ullTotalPhys, status.ullAvailPhys};
}

std::optional<std::uint64_t> diskFreeBytesForCaller(const std::string& root) {
  static auto* proc = systemProc<GetDiskFreeSpaceExWProc>(L"kernel32.dll", "GetDiskFreeSpaceExW");
  auto wide = ptr(root);
  if (proc == nullptr || !wide) return std::nullopt;
  ULARGE_INTEGER freeToCaller{}, total{}, totalFree{};
  if (proc(wide->c_str(), &freeToCaller, &total, &totalFree) == 0) return std::nullopt;
  return freeToCaller.QuadPart;
}

std::string volumeName(const std::string& path) {
  return windowsVolumeName(path);
}

std::optional<LocalClock> localClock(std::chrono::system_clock::time_point instant) {
  // FILETIME counts 100-ns steps since 1601; the system clock counts from
  // 1970 (Microsoft: "Converting a time_t value to a FILETIME").
  const auto since1970 =
      std::chrono::duration_cast<std::chrono::seconds>(instant.time_since_epoch()).count();
  const std::uint64_t ticks =
      (static_cast<std::uint64_t>(since1970) + 11644473600ULL) * 10000000ULL;
  FILETIME utcFile{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME utc{};
  SYSTEMTIME local{};
  if (!::FileTimeToSystemTime(&utcFile, &utc) ||
      !::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) {
    return std::nullopt;
  }
  return LocalClock{local.wHour, local.wMinute};
}

}  // namespace tarvo::platform
