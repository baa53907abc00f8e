#include <windows.h>

#include "platform/system_info.hpp"
#include "platform/win32/wide.hpp"

namespace tarvo::platform {

namespace {
using GlobalMemoryStatusExProc = BOOL WINAPI(LPMEMORYSTATUSEX);
using GetDiskFreeSpaceExWProc = BOOL WINAPI(LPCWSTR, PULARGE_INTEGER, PULARGE_INTEGER,
                                            PULARGE_INTEGER);

bool isSlash(char c) {
  return c == '\\' || c == '/';
}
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
  if (path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0]))) {
    return path.substr(0, 2);
  }
  // \\server\share: the two leading separators, the server and the share.
  if (path.size() >= 5 && isSlash(path[0]) && isSlash(path[1]) && !isSlash(path[2])) {
    std::size_t server = path.find_first_of("\\/", 2);
    if (server == std::string::npos || server == 2) return "";
    std::size_t share = path.find_first_of("\\/", server + 1);
    if (share == server + 1) return "";
    return path.substr(0, share);
  }
  return "";
}

}  // namespace tarvo::platform
