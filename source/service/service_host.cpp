// The service host; "identity" here is the install identity (identity.json).
#include "service/service_host.hpp"

#include <atomic>
#include <thread>

#include "foundation/agent_log.hpp"
#include "foundation/files.hpp"
#include "foundation/paths.hpp"
#include "inference/ollama_client.hpp"
#include "inference/ollama_runtime.hpp"
#include "media/media_processes.hpp"
#include "media/media_yield.hpp"
#include "platform/service_control.hpp"
#include "service/claim_poll.hpp"
#include "service/local_heartbeat.hpp"
#include "service/media_tasks.hpp"
#include "service/owner_watch.hpp"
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

namespace {

// Keeps STOP_PENDING alive from the first stop control until the main loop
// has finished its work: the tick that is running when the stop arrives (up to
// about 40 s against a hung model server) and the tasks it waits for.
struct StopProgress {
  std::mutex mu;
  std::condition_variable changed;
  bool requested = false;
  bool finished = false;
  std::uint32_t checkpoint = 1;
};

StopProgress& stopProgress() {
  static StopProgress progress;
  return progress;
}

void reportStopProgress() {
  StopProgress& progress = stopProgress();
  std::unique_lock lock(progress.mu);
  progress.changed.wait(lock, [&] { return progress.requested || progress.finished; });
  while (
      !progress.changed.wait_for(lock, serviceStopReportEvery, [&] { return progress.finished; })) {
    // Reported under the lock, so the main loop's STOPPED can never be
    // followed by a late STOP_PENDING.
    setStatus(serviceStopPending, 0, ++progress.checkpoint, serviceStopWaitHintMs);
  }
}

void finishStopProgress() {
  StopProgress& progress = stopProgress();
  {
    std::lock_guard lock(progress.mu);
    progress.finished = true;
  }
  progress.changed.notify_all();
}

// The tasks run on threads of their own and use process-wide state (the HTTP
// transport, the log path): they either end before the service reports
// STOPPED or are left to the end of the process.
bool drainTasks() {
  auto limit = Clock::now() + serviceStopDrainLimit;
  while (!serviceTasksIdle()) {
    if (Clock::now() >= limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace

std::uint32_t controlHandler(std::uint32_t control, std::uint32_t, void*, void*) {
  if (control == serviceControlStop || control == serviceControlShutdown) {
    StopProgress& progress = stopProgress();
    {
      std::lock_guard lock(progress.mu);
      if (!progress.finished && !progress.requested) {
        progress.requested = true;
        setStatus(serviceStopPending, 0, progress.checkpoint, serviceStopWaitHintMs);
      }
    }
    progress.changed.notify_all();
    trySendStop(stopped());
  }
  return 0;
}

void serviceTick(const std::string& installID) {
  startLocalOllamaIfNeeded();
  // The heartbeat's GPU probe is also the owner's: whether the node worked
  // is taken before it, so that a job that starts during it counts.
  const bool working = nodeWorkInFlight();
  state heartbeat = collectHeartbeat(installID);
  ownerTickProbe(heartbeat.GPU, working);
  heartbeat.Paused = ownerPausedKey();
  writeHeartbeat(heartbeat);
  runServiceHeartbeatAsync();
  runServiceJobAsync();
}

int serviceMain(const std::vector<std::string>&) {
  auto handle =
      platform::registerServiceCtrlHandlerEx(serviceName, dispatchedControlHandler, nullptr);
  if (handle == nullptr) return 0;
  statusHandle.store(handle);
  setStatus(serviceStartPending, 0, 1, 10000);

  (void)createPrivateFolders(stateDir());
  bindServiceMediaHooks();
  bindOwnerActions({setWorkerStandAside, unloadLoadedModels, askComfyToFreeMemory,
                    [] { return mediaJobRunning() || comfyQueueBusy(); }});
  const std::string id = getIdentity();
  appendLog("node_agent_start");
  setStatus(serviceRunning, serviceAcceptStop | serviceAcceptShutdown, 0, 0);
  std::thread stopReporter(reportStopProgress);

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
  // The companions go with the service: a successor starts its own set.
  stopMediaProcesses();
  closeStop(pollerStop);
  poller.join();
  bool drained = drainTasks();
  finishStopProgress();
  stopReporter.join();
  if (!drained) appendLog("node_agent_stop_tasks_abandoned");
  setStatus(serviceStopped, 0, 0, 0);
  // Nothing of the service may run once it has said STOPPED; a task that did
  // not finish in time, the managed server's watcher and the idle task
  // threads must never meet the static destructors of a normal exit.
  platform::endServiceProcess();
}

}  // namespace tarvo
