// The five ways the coordinator code reaches the model server, the hardware
// probes and the permission recipe. Bound to the real operations when the
// process starts; tests rebind them to fakes.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "foundation/error.hpp"
#include "inference/ollama_client.hpp"

namespace tarvo {

// (path, is a folder) -> permissions applied.
extern std::function<Status(const std::string&, bool)> cloudACL;
// At least one model that the coordinator may use is on the model server.
extern std::function<bool()> cloudModelReady;
// The model list for the heartbeat; nullopt when the server could not be read.
extern std::function<std::optional<std::vector<modelInventory>>()> cloudInventory;
extern std::function<std::string()> cloudGPUStatus;
extern std::function<int()> cloudCPUCount;

}  // namespace tarvo
