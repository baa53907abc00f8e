#pragma once

#include <chrono>
#include <string>

namespace tarvo::platform {

// Whether a TCP connection to host:port can be opened within the time-out.
// The connection is closed again at once.
bool tcpConnects(const std::string& host, int port, std::chrono::milliseconds timeout);

}  // namespace tarvo::platform
