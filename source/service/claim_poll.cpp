#include "service/claim_poll.hpp"

#include "coordinator/cloud.hpp"
#include "coordinator/cloud_pacing.hpp"
#include "coordinator/jobs.hpp"
#include "service/owner_watch.hpp"
#include "service/tasks.hpp"

namespace tarvo {

void closeStop(StopQueue& stop) {
  {
    std::lock_guard lock(stop.mu);
    stop.closed = true;
  }
  stop.changed.notify_all();
}

void runPoller(StopQueue& stop, const std::function<Duration()>& interval,
               const std::function<void()>& tick) {
  while (true) {
    auto due = std::chrono::steady_clock::now() + interval();
    {
      std::unique_lock lock(stop.mu);
      if (stop.changed.wait_until(lock, due, [&] { return stop.closed; })) return;
    }
    tick();
  }
}

void claimTick() {
  if (!hasCloudConfigFile() || !cloudRuntimeStatus().second) return;
  if (serviceJobBusy.load() != 0) {
    noteNodeWorking();
    return;
  }
  // The owner's computer first: no claim while the node stands aside.
  if (ownerHoldsClaims()) return;
  startGuardedTask(serviceJobBusy, cloudJobOnly);
}

Duration claimPause() {
  // A pause the coordinator asked for ends on time, not at the next tick
  // after it.
  return std::max(claimPollInterval(), cloudCallWait(cloudCallKind::claim));
}

void claimPollLoop(StopQueue& stop) {
  runPoller(stop, claimPause, claimTick);
}

}  // namespace tarvo
