// The media work that an acknowledged heartbeat starts, each call on a thread
// of its own: a provisioning run or an extra's download can take hours, and
// the calls behind it must still keep the companions running.
#pragma once

namespace tarvo {

// At most this many media runs at once; a call beyond it is dropped (a
// provisioning run in progress makes later ones return at once anyway).
inline constexpr int mediaTasksInFlightLimit = 3;

// Binds the heartbeat's media hooks to background runs.
void bindServiceMediaHooks();

}  // namespace tarvo
