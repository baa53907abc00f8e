// The background cycles that the service starts on its clock.
#pragma once

namespace tarvo {

// One coordinator heartbeat (pair status, flags, heartbeat body).
void cloudHeartbeatOnly();

// One claim attempt and, with a job, its run and completion.
void cloudJobOnly();

// One cycle of the legacy invitation channel.
void remoteCycle();

}  // namespace tarvo
