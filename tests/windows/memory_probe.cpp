// Reports the memory of a running program as Windows counts it, for the
// benchmark of the service under Wine: the private bytes that Windows charges
// to the process are only known to the system itself, not to the host.
//
//   memory-probe [IMAGE_NAME]   one JSON line per process whose image name is
//                               IMAGE_NAME (default Tarvo-Node-Setup.exe):
//                               pid, private_bytes (PrivateUsage),
//                               working_set_bytes, peak_working_set_bytes,
//                               pagefile_bytes; exit status 1 when none runs
//
// Both counters are printed: Windows documents PrivateUsage and
// PagefileUsage as the same commit charge, and Wine fills only the latter for
// another process.
#include <windows.h>
// After windows.h, which they need.
#include <psapi.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cwctype>
#include <string>
#include <vector>

#include "platform/env.hpp"
#include "platform/win32/wide.hpp"

namespace {

bool sameName(const std::wstring& a, const std::wstring& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::towlower(a[i]) != std::towlower(b[i])) return false;
  }
  return true;
}

std::vector<DWORD> processesNamed(const std::wstring& image) {
  std::vector<DWORD> found;
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return found;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more;
       more = ::Process32NextW(snapshot, &entry)) {
    if (sameName(entry.szExeFile, image)) found.push_back(entry.th32ProcessID);
  }
  ::CloseHandle(snapshot);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  tarvo::platform::hardenDllSearch();
  auto args = tarvo::platform::commandLineArguments(argc, argv);
  if (args.size() > 1) {
    std::fprintf(stderr, "usage: memory-probe [IMAGE_NAME]\n");
    return 2;
  }
  const std::wstring image =
      tarvo::platform::widen(args.empty() ? "Tarvo-Node-Setup.exe" : args[0]);
  int reported = 0;
  for (DWORD pid : processesNamed(image)) {
    // The limited right is enough for the counters and is what a process of
    // another account (the service's) still grants.
    HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) {
      std::fprintf(stderr, "memory-probe: cannot open process %lu (%lu)\n", pid, ::GetLastError());
      continue;
    }
    PROCESS_MEMORY_COUNTERS_EX counters{};
    counters.cb = sizeof(counters);
    // The kernel32 name, so that the probe imports the same DLL whatever
    // PSAPI_VERSION the headers assume.
    BOOL ok = ::K32GetProcessMemoryInfo(
        process, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters), sizeof(counters));
    DWORD error = ::GetLastError();
    ::CloseHandle(process);
    if (!ok) {
      std::fprintf(stderr, "memory-probe: no memory counters for process %lu (%lu)\n", pid, error);
      continue;
    }
    std::printf(
        "{\"pid\": %lu, \"private_bytes\": %llu, \"working_set_bytes\": %llu, "
        "\"peak_working_set_bytes\": %llu, \"pagefile_bytes\": %llu}\n",
        pid, static_cast<unsigned long long>(counters.PrivateUsage),
        static_cast<unsigned long long>(counters.WorkingSetSize),
        static_cast<unsigned long long>(counters.PeakWorkingSetSize),
        static_cast<unsigned long long>(counters.PagefileUsage));
    ++reported;
  }
  if (reported == 0) {
    std::fprintf(stderr, "memory-probe: no running %s\n", tarvo::platform::narrow(image).c_str());
    return 1;
  }
  return 0;
}
