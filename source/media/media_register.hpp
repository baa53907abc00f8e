// Tells the coordinator where the media worker can be reached (the tunnel
// address) and with which shared key, whenever the address or the video
// capability changed.
#pragma once

#include "coordinator/cloud_state.hpp"

namespace tarvo {

inline constexpr const char* mediaRegisterPath = "/tarvo/node/api/media-register";

void registerMediaNode(const cloudState& cloud);

// For tests: forget what the coordinator accepted, as a new service process does.
void forgetMediaRegistration();

}  // namespace tarvo
