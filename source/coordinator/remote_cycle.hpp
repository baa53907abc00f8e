// The legacy invitation channel at work: the node's heartbeat to its bridge
// and, when jobs are enabled, one claim, run and completion per cycle.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "foundation/json_read.hpp"
#include "platform/error.hpp"

namespace tarvo {

inline constexpr std::size_t bridgeResponseCap = 16000;

// One request to the bridge with the node token as bearer token: the body of
// a 2xx answer (at most bridgeResponseCap bytes), else "HTTP <status>".
// Redirects are refused: the bearer token goes to the bridge only.
Result<std::string> privateHTTP(const std::string& method, const std::string& url,
                                const std::optional<json::Json>& payload, const std::string& token,
                                std::chrono::milliseconds timeout);

// The models to advertise to the bridge, in a fixed order.
std::vector<std::string> remoteReadyModelNames();

// The bridge heartbeat body for these models and this GPU text.
json::Json bridgeHeartbeatBody(const std::vector<std::string>& models, bool jobsEnabled,
                               const std::string& gpuText);

// The completion's "result": the first 16,000 bytes of the response; a
// character split by the cut becomes one U+FFFD, so the text stays UTF-8.
std::string bridgeResultText(const std::string& response);

// One cycle; every failure is one agent log line and the next tick tries again.
void remoteCycle();

}  // namespace tarvo
