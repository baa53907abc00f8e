#include "service/tasks.hpp"

#include <thread>

#include "coordinator/cloud.hpp"
#include "coordinator/cycles.hpp"
#include "foundation/agent_log.hpp"

namespace tarvo {

std::atomic<std::int32_t> serviceHeartbeatBusy{0};
std::atomic<std::int32_t> serviceJobBusy{0};
std::atomic<std::int32_t> serviceRemoteBusy{0};

bool startGuardedTask(std::atomic<std::int32_t>& busy, std::function<void()> work) {
  std::int32_t idle = 0;
  if (!busy.compare_exchange_strong(idle, 1)) return false;
  try {
    std::thread([&busy, work = std::move(work)] {
      struct Release {
        std::atomic<std::int32_t>& flag;
        ~Release() { flag.store(0); }
      } release{busy};
      try {
        work();
      } catch (const std::exception& error) {
        appendLog(std::string("task_failed: ") + error.what());
      } catch (...) {
        appendLog("task_failed");
      }
    }).detach();
  } catch (const std::system_error&) {
    busy.store(0);  // no thread could be started; the next trigger tries again
    return false;
  }
  return true;
}

void runServiceHeartbeatAsync() {
  if (hasCloudConfigFile()) {
    startGuardedTask(serviceHeartbeatBusy, cloudHeartbeatOnly);
  } else {
    startGuardedTask(serviceRemoteBusy, remoteCycle);
  }
}

void runServiceJobAsync() {
  if (hasCloudConfigFile() && nodeJobsEnabled()) startGuardedTask(serviceJobBusy, cloudJobOnly);
}

}  // namespace tarvo
