#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <time.h>

#include "platform/system_info.hpp"

namespace tarvo::platform {

std::optional<PhysicalMemory> physicalMemory() {
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) return std::nullopt;
  // MemAvailable is what Windows calls available; sysinfo's free RAM plus
  // buffers is the nearest figure without parsing /proc.
  return PhysicalMemory{
      static_cast<std::uint64_t>(info.totalram) * info.mem_unit,
      (static_cast<std::uint64_t>(info.freeram) + info.bufferram) * info.mem_unit};
}

std::optional<std::uint64_t> diskFreeBytesForCaller(const std::string& root) {
  struct statvfs info {};
  if (::statvfs(root.c_str(), &info) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

std::string volumeName(const std::string&) {
  return "";
}

std::optional<LocalClock> localClock(std::chrono::system_clock::time_point instant) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(instant);
  struct tm local {};
  if (::localtime_r(&seconds, &local) == nullptr) return std::nullopt;
  return LocalClock{local.tm_hour, local.tm_min};
}

}  // namespace tarvo::platform
