// The coordinator heartbeat: confirms the pairing, sets the runtime flags,
// keeps the stored approval and wallet state current, and reports the node's
// hardware and models.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "coordinator/cloud_state.hpp"
#include "foundation/json_read.hpp"
#include "platform/hook.hpp"

namespace tarvo {

// The media subsystem binds these at start-up; each starts its work as an
// independent task and returns at once. Unbound, an acknowledged heartbeat
// starts nothing (a node without the media runtime).
extern Hook<void(std::int64_t maxSingleGPUMB)> startEnsureMediaRuntime;
extern Hook<void(const cloudState& state)> startRegisterMediaNode;

// The nine-key heartbeat body, given the jobs flag of the pair-status answer.
json::Json cloudHeartbeatBody(bool jobsEnabled);

void cloudHeartbeatOnly();

}  // namespace tarvo
