#include "service/owner_watch.hpp"

#include <fmt/printf.h>

#include <chrono>
#include <mutex>

#include "foundation/agent_log.hpp"
#include "foundation/hardware.hpp"
#include "foundation/node_options.hpp"
#include "platform/process.hpp"
#include "platform/system_info.hpp"
#include "service/owner_yield.hpp"
#include "service/tasks.hpp"

namespace tarvo {

namespace {

using namespace std::chrono_literals;

// How old the last probe without the node's work may be before a claim.
constexpr auto gapProbeAge = 10s;

OwnerActions& actions() {
  static OwnerActions bound;
  return bound;
}

std::mutex ownerLock;
OwnerYield ownerState;  // guarded by ownerLock
// The node has worked since the last probe without its work: jobs flow, and
// the tick's probes, all taken during jobs, cannot see the owner.
bool workedSinceIdleProbe = false;  // guarded by ownerLock

std::string ownerProgramRunning(const OwnerOptions& options) {
  if (!options.yieldToOwner || options.programs.empty()) return {};
  for (const auto& name : platform::runningProgramNames()) {
    if (isOwnerProgram(name, options.programs)) return name;
  }
  return {};
}

// What the node gives back when it steps aside, and takes up again when it
// returns. Outside the lock: unloading takes a few seconds.
void standAside() {
  const OwnerActions& bound = actions();
  if (bound.workerStandAside) bound.workerStandAside(true);
  if (bound.unloadModels) {
    auto unloaded = bound.unloadModels();
    if (!unloaded) {
      appendLog("owner_unload_failed: " + unloaded.error().text);
    } else if (*unloaded > 0) {
      appendLog(fmt::sprintf("owner_models_unloaded: %d", *unloaded));
    }
  }
  if (bound.freeComfyMemory) {
    if (auto freed = bound.freeComfyMemory(); !freed) {
      appendLog("owner_comfyui_free_failed: " + freed.error().text);
    }
  }
}

void comeBack() {
  if (actions().workerStandAside) actions().workerStandAside(false);
}

OwnerPause applyProbe(const std::string& gpuText, bool nodeWorking) {
  OwnerOptions options = ownerOptions();
  OwnerProbe probe;
  probe.nodeWorking = nodeWorking;
  probe.cards = gpuCards(gpuText);
  probe.ownerProgram = ownerProgramRunning(options);
  const auto wallNow = std::chrono::system_clock::now();
  if (auto clock = platform::localClock(wallNow)) {
    probe.minuteOfDay = clock->hour * 60 + clock->minute;
  } else {
    options.workHours.reset();  // hours that cannot be read do not stop the node
  }
  OwnerPause before = OwnerPause::none;
  OwnerPause after = OwnerPause::none;
  std::string line;
  {
    std::lock_guard lock(ownerLock);
    before = ownerState.paused;
    workedSinceIdleProbe = workedSinceIdleProbe || nodeWorking;
    if (!nodeWorking) workedSinceIdleProbe = false;
    line = observeOwner(ownerState, probe, options, OwnerClock::now(), wallNow);
    after = ownerState.paused;
  }
  if (line.empty()) return after;
  appendLog(line);
  if (before == OwnerPause::none) standAside();
  if (after == OwnerPause::none) comeBack();
  return after;
}

}  // namespace

void bindOwnerActions(OwnerActions bound) {
  actions() = std::move(bound);
}

void ownerTickProbe(const std::string& gpuText, bool nodeWorking) {
  (void)applyProbe(gpuText, nodeWorking);
}

bool nodeWorkInFlight() {
  if (serviceJobBusy.load() != 0) return true;
  const auto& media = actions().mediaWorkInFlight;
  return media && media();
}

void noteNodeWorking() {
  std::lock_guard lock(ownerLock);
  workedSinceIdleProbe = true;
}

bool ownerHoldsClaims() {
  bool probeDue = false;
  OwnerPause paused = OwnerPause::none;
  {
    std::lock_guard lock(ownerLock);
    paused = ownerState.paused;
    probeDue =
        paused == OwnerPause::none && workedSinceIdleProbe &&
        (!ownerState.lastIdleProbe || OwnerClock::now() - *ownerState.lastIdleProbe >= gapProbeAge);
  }
  // Only a probe without the node's work can see the owner; a media job in
  // flight leaves it to the next gap. A dedicated machine looks at no card
  // between ticks: its hours are the tick's to judge.
  if (probeDue && ownerOptions().yieldToOwner && !nodeWorkInFlight()) {
    paused = applyProbe(gpuStatus(), false);
  }
  return paused != OwnerPause::none;
}

std::string ownerPausedKey() {
  std::lock_guard lock(ownerLock);
  return std::string(ownerPauseKey(ownerState.paused));
}

}  // namespace tarvo
