#include "coordinator/cycles.hpp"

namespace tarvo {

// The coordinator client is not part of this build yet: a cycle finds nothing
// to report to and returns at once, which is what an unenrolled node does.
void cloudHeartbeatOnly() {}
void cloudJobOnly() {}

// Without an invitation file there is no bridge to talk to.
void remoteCycle() {}

}  // namespace tarvo
