#include "coordinator/invitation.hpp"

namespace tarvo {

// This build carries no invitation channel: without an invitation file there
// is no bridge to talk to, so the cycle returns at once.
void remoteCycle() {}

}  // namespace tarvo
