// The service's guarded tasks; each reads the coordinator identity itself.
#include "service/tasks.hpp"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "coordinator/cloud.hpp"
#include "coordinator/heartbeat.hpp"
#include "coordinator/jobs.hpp"
#include "coordinator/remote_cycle.hpp"
#include "foundation/agent_log.hpp"
#include "service/owner_watch.hpp"

namespace tarvo {

std::atomic<std::int32_t> serviceHeartbeatBusy{0};
std::atomic<std::int32_t> serviceJobBusy{0};
std::atomic<std::int32_t> serviceRemoteBusy{0};

namespace {

// One long-lived thread per busy flag runs that flag's work. The flag already
// keeps its work from overlapping; the thread keeps each run from paying for
// a new thread and for the per-thread set-up of the TLS library, which made up
// most of an idle service's CPU time.
struct TaskWorker {
  std::mutex mu;
  std::condition_variable wake;
  std::function<void()> next;
};

void runWork(std::atomic<std::int32_t>& busy, const std::function<void()>& work) {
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
}

TaskWorker* workerFor(std::atomic<std::int32_t>& busy) {
  static std::mutex registryLock;
  static std::map<const void*, TaskWorker*> workers;
  std::lock_guard lock(registryLock);
  auto found = workers.find(&busy);
  if (found != workers.end()) return found->second;
  auto worker = std::make_unique<TaskWorker>();
  TaskWorker* raw = worker.get();
  // Detached and never ended: a task may still be running when the process
  // exits, and must not find its worker destroyed.
  std::thread([raw, &busy] {
    while (true) {
      std::function<void()> work;
      {
        std::unique_lock wait(raw->mu);
        raw->wake.wait(wait, [raw] { return static_cast<bool>(raw->next); });
        work = std::move(raw->next);
        raw->next = nullptr;
      }
      runWork(busy, work);
    }
  }).detach();
  workers.emplace(&busy, worker.release());
  return raw;
}

}  // namespace

bool startGuardedTask(std::atomic<std::int32_t>& busy, std::function<void()> work) {
  std::int32_t idle = 0;
  if (!busy.compare_exchange_strong(idle, 1)) return false;
  TaskWorker* worker = nullptr;
  try {
    worker = workerFor(busy);
  } catch (const std::system_error&) {
    busy.store(0);  // no thread could be started; the next trigger tries again
    return false;
  }
  {
    std::lock_guard lock(worker->mu);
    worker->next = std::move(work);
  }
  worker->wake.notify_one();
  return true;
}

bool serviceTasksIdle() {
  return serviceHeartbeatBusy.load() == 0 && serviceJobBusy.load() == 0 &&
         serviceRemoteBusy.load() == 0;
}

void runServiceHeartbeatAsync() {
  if (hasCloudConfigFile()) {
    startGuardedTask(serviceHeartbeatBusy, cloudHeartbeatOnly);
  } else {
    startGuardedTask(serviceRemoteBusy, remoteCycle);
  }
}

void runServiceJobAsync() {
  // An invitation also enables jobs, but its jobs run inside the remote cycle.
  if (!hasCloudConfigFile() || !nodeJobsEnabled()) return;
  if (ownerPausedKey().empty()) startGuardedTask(serviceJobBusy, cloudJobOnly);
}

}  // namespace tarvo
