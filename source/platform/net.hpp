#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/error.hpp"

namespace tarvo::platform {

// Whether a TCP connection to host:port can be opened within the time-out.
// The connection is closed again at once.
bool tcpConnects(const std::string& host, int port, std::chrono::milliseconds timeout);

// The process that listens on the TCP port for connections to 127.0.0.1
// (bound to 127.0.0.1, to every IPv4 address, or to every IPv6 address or
// ::ffff:127.0.0.1 as a dual-stack socket), or nullopt when nothing does. Windows reads
// GetExtendedTcpTable; POSIX /proc/net/tcp and the socket descriptors under /proc. A listener whose
// process cannot be told (another user's, on POSIX without root) is reported as process id 0.
Result<std::optional<std::int64_t>> loopbackListener(int port);

}  // namespace tarvo::platform
