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

}  // namespace tarvo::platform
