// Memory and disk figures. Windows: GlobalMemoryStatusEx and
// GetDiskFreeSpaceExW, resolved from kernel32 on first use. POSIX: sysinfo
// and statvfs.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace tarvo::platform {

struct PhysicalMemory {
  std::uint64_t totalBytes = 0;
  std::uint64_t availableBytes = 0;
};

std::optional<PhysicalMemory> physicalMemory();

// Bytes free to the calling account on the volume holding this path.
std::optional<std::uint64_t> diskFreeBytesForCaller(const std::string& root);

// The volume name of a path: "C:" or "\\server\share" on Windows; always
// empty on POSIX, where no such prefix exists.
std::string volumeName(const std::string& path);

// The computer's local wall-clock time of an instant, as the owner reads it
// on the taskbar. Windows: SystemTimeToTzSpecificLocalTime with the active
// time zone; POSIX: localtime_r (TZ). Nullopt when it cannot be told.
struct LocalClock {
  int hour = 0;
  int minute = 0;
};
std::optional<LocalClock> localClock(std::chrono::system_clock::time_point instant);

}  // namespace tarvo::platform
