// The legacy invitation channel's cycle, used when the node has no
// coordinator identity.
#pragma once

namespace tarvo {

// One cycle of the legacy invitation channel.
void remoteCycle();

}  // namespace tarvo
