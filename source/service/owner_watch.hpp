// The owner's use of the computer as the running service sees it: probes
// taken on the 15-second tick and, while jobs flow, in the gap before a
// claim; the node's stepping aside (no claims, the models unloaded,
// ComfyUI's memory freed, the worker refusing new media jobs) and its
// return.
#pragma once

#include <functional>
#include <string>

#include "platform/error.hpp"

namespace tarvo {

// What stepping aside does beyond holding the claims, and what tells the
// node's own media work; bound once at start-up (a test binds fakes).
struct OwnerActions {
  std::function<void(bool aside)> workerStandAside;
  std::function<Result<int>()> unloadModels;  // how many were unloaded
  std::function<Status()> freeComfyMemory;
  std::function<bool()> mediaWorkInFlight;
};
void bindOwnerActions(OwnerActions actions);

// The tick's probe: the GPU text that the heartbeat read, and whether the
// node's own work was in flight when it was read.
void ownerTickProbe(const std::string& gpuText, bool nodeWorking);

// Whether the node's own work is in flight now: an inference job, a media
// job in the worker, a prompt in ComfyUI's queue.
bool nodeWorkInFlight();

// The claim poller found a job in flight.
void noteNodeWorking();

// Before a claim: true while the node stands aside. When the last probe
// taken without the node's work is older than 10 s and jobs have flowed
// since, a probe is taken first, so that an owner who starts a game
// during a stream of jobs is seen within one gap.
bool ownerHoldsClaims();

// "" while working, else the pause's key, for the heartbeat.
std::string ownerPausedKey();

}  // namespace tarvo
