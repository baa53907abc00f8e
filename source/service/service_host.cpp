#include "service/service_host.hpp"

#include <atomic>
#include <thread>

#include "foundation/agent_log.hpp"
#include "foundation/files.hpp"
#include "foundation/paths.hpp"
#include "inference/ollama_runtime.hpp"
#include "platform/service_control.hpp"
#include "service/claim_poll.hpp"
#include "service/local_heartbeat.hpp"
#include "service/tasks.hpp"

namespace tarvo {

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<platform::ServiceStatusHandle> statusHandle{nullptr};

StopSlot& stopped() {
  static StopSlot slot;
  return slot;
}

int dispatchedServiceMain(const std::vector<std::string>& args) {
  return serviceMain(args);
}

std::uint32_t dispatchedControlHandler(std::uint32_t control, std::uint32_t eventType,
                                       void* eventData, void* context) {
  return controlHandler(control, eventType, eventData, context);
}

// Waits for the next tick or a stop request; true when a stop arrived.
bool waitTickOrStop(Clock::time_point due) {
  StopSlot& slot = stopped();
  std::unique_lock lock(slot.mu);
  if (!slot.changed.wait_until(lock, due, [&] { return slot.full; })) return false;
  slot.full = false;
  return true;
}

}  // namespace

bool trySendStop(StopSlot& slot) {
  {
    std::lock_guard lock(slot.mu);
    if (slot.full) return false;
    slot.full = true;
  }
  slot.changed.notify_all();
  return true;
}

void runService() {
  if (!platform::startServiceCtrlDispatcher(serviceName, dispatchedServiceMain)) {
    appendLog("service_dispatcher_failed");
  }
}

void setStatus(std::uint32_t current, std::uint32_t accept, std::uint32_t checkpoint,
               std::uint32_t waitHint) {
  platform::serviceStatus status;
  status.ServiceType = serviceWin32OwnProcess;
  status.CurrentState = current;
  status.ControlsAccepted = accept;
  status.CheckPoint = checkpoint;
  status.WaitHint = waitHint;
  platform::setServiceStatus(statusHandle.load(), status);
}

std::uint32_t controlHandler(std::uint32_t control, std::uint32_t, void*, void*) {
  if (control == serviceControlStop || control == serviceControlShutdown) {
    setStatus(serviceStopPending, 0, 1, 3000);
    trySendStop(stopped());
  }
  return 0;
}

void serviceTick(const std::string& installID) {
  startLocalOllamaIfNeeded();
  writeHeartbeat(installID);
  runServiceHeartbeatAsync();
  runServiceJobAsync();
}

int serviceMain(const std::vector<std::string>&) {
  auto handle =
      platform::registerServiceCtrlHandlerEx(serviceName, dispatchedControlHandler, nullptr);
  if (handle == nullptr) return 0;
  statusHandle.store(handle);
  setStatus(serviceStartPending, 0, 1, 10000);

  (void)createFolders(stateDir());
  const std::string id = getIdentity();
  appendLog("node_agent_start");
  setStatus(serviceRunning, serviceAcceptStop | serviceAcceptShutdown, 0, 0);

  auto due = Clock::now() + serviceTickInterval;
  serviceTick(id);

  StopQueue pollerStop;
  std::thread poller([&pollerStop] { claimPollLoop(pollerStop); });

  while (!waitTickOrStop(due)) {
    serviceTick(id);
    // A tick that fell due during the work is held (it runs at once); any
    // further missed ticks are dropped, as a periodic ticker does.
    due += serviceTickInterval;
    auto now = Clock::now();
    while (due + serviceTickInterval <= now) due += serviceTickInterval;
  }

  appendLog("node_agent_stop");
  setStatus(serviceStopped, 0, 0, 0);
  closeStop(pollerStop);
  poller.join();
  return 0;
}

}  // namespace tarvo
