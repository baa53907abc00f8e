// Background tasks guarded by busy flags: a trigger that finds its flag set
// is skipped, never queued, so a slow cycle can never pile up.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

namespace tarvo {

extern std::atomic<std::int32_t> serviceHeartbeatBusy;
extern std::atomic<std::int32_t> serviceJobBusy;
extern std::atomic<std::int32_t> serviceRemoteBusy;

// Wins the flag by compare-and-swap from 0 to 1 and runs the work on the
// flag's own background thread, clearing the flag however the work ends.
// False when the flag was set.
bool startGuardedTask(std::atomic<std::int32_t>& busy, std::function<void()> work);

// True when no heartbeat, legacy cycle or job is running.
bool serviceTasksIdle();

void runServiceHeartbeatAsync();
void runServiceJobAsync();

}  // namespace tarvo
