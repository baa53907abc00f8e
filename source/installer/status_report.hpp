#pragma once

#include <string>

#include "foundation/time_format.hpp"
#include "service/local_heartbeat.hpp"

namespace tarvo {

// Fresh when "time_utc" parses and lies between 10 s in the future and 90 s
// in the past, both ends included.
bool freshHeartbeat(SystemTime now, const state& heartbeat);

// The plain-text status report of the status box and the setup window.
std::string statusText();

}  // namespace tarvo
