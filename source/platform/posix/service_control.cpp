#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "platform/env.hpp"
#include "platform/file.hpp"
#include "platform/service_control.hpp"

namespace tarvo::platform {

namespace {

constexpr std::uint32_t serviceControlStop = 1;

int sentinel = 0;           // its address is the stand-in status handle
std::mutex statusFileLock;  // the main loop and the signal watcher both report

void blockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace

bool startServiceCtrlDispatcher(const std::string& /*serviceName*/,
                                ServiceMainFunction serviceMain) {
  // Blocked before any thread exists, so every thread inherits the mask and
  // only the watcher thread ever receives the stop signals.
  blockStopSignals();
  // glibc gives every thread that allocates an arena of its own, and each
  // arena keeps its own high-water mark: the service's task threads each held
  // the peak of their own TLS set-ups, which a month-long process never gives
  // back. One shared heap, as the Windows process heap is, lets one task reuse
  // what another freed; a handful of mostly idle threads never contend on it.
  mallopt(M_ARENA_MAX, 1);
  serviceMain({});
  return true;
}

ServiceStatusHandle registerServiceCtrlHandlerEx(const std::string& /*serviceName*/,
                                                 ControlHandlerFunction handler, void* context) {
  blockStopSignals();
  std::thread([handler, context] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    while (true) {
      int signal = 0;
      if (sigwait(&set, &signal) != 0) continue;
      handler(serviceControlStop, 0, nullptr, context);
    }
  }).detach();
  return &sentinel;
}

bool setServiceStatus(ServiceStatusHandle handle, const serviceStatus& status) {
  if (handle == nullptr) return false;
  auto file = lookupEnv("TARVO_SERVICE_STATUS_FILE");
  if (!file || file->empty()) return true;
  char text[160];
  std::snprintf(text, sizeof text, "%u\ntype=%u accepted=%u checkpoint=%u wait_hint=%u\n",
                status.CurrentState, status.ServiceType, status.ControlsAccepted, status.CheckPoint,
                status.WaitHint);
  std::lock_guard lock(statusFileLock);
  std::string scratch = *file + ".tmp";
  if (!writeWhole(scratch, text)) return false;
  return moveFile(scratch, *file, true).has_value();
}

[[noreturn]] void endServiceProcess() {
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace tarvo::platform
