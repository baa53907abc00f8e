#include "service/media_tasks.hpp"

#include <atomic>
#include <cstdint>
#include <system_error>
#include <thread>

#include "coordinator/heartbeat.hpp"
#include "foundation/agent_log.hpp"
#include "media/media_register.hpp"
#include "media/media_runtime.hpp"
#include "service/tasks.hpp"

namespace tarvo {

namespace {

std::atomic<int> mediaTasksInFlight{0};
std::atomic<std::int32_t> mediaRegisterBusy{0};

void startMediaRun(std::int64_t maxSingleGPUMB) {
  if (mediaTasksInFlight.fetch_add(1) >= mediaTasksInFlightLimit) {
    mediaTasksInFlight.fetch_sub(1);
    return;
  }
  try {
    std::thread([maxSingleGPUMB] {
      struct Release {
        ~Release() { mediaTasksInFlight.fetch_sub(1); }
      } release;
      try {
        ensureMediaRuntime(maxSingleGPUMB);
      } catch (const std::exception& error) {
        appendLog(std::string("task_failed: ") + error.what());
      }
    }).detach();
  } catch (const std::system_error&) {
    mediaTasksInFlight.fetch_sub(1);  // no thread now; the next heartbeat tries again
  }
}

}  // namespace

void bindServiceMediaHooks() {
  (void)startEnsureMediaRuntime.bind(startMediaRun);
  // One registration at a time: a second heartbeat's call while one is in
  // flight would send the same facts.
  (void)startRegisterMediaNode.bind([](const cloudState& state) {
    (void)startGuardedTask(mediaRegisterBusy, [state] { registerMediaNode(state); });
  });
}

}  // namespace tarvo
