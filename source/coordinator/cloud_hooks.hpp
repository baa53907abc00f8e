// The five ways the coordinator code reaches the model server, the hardware
// probes and the permission recipe. Bound to the real operations when the
// process starts; tests put fakes in place with replaceForTests.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "inference/ollama_client.hpp"
#include "platform/error.hpp"
#include "platform/hook.hpp"

namespace tarvo {

// (path, is a folder) -> permissions applied.
extern Hook<Status(const std::string&, bool)> cloudACL;
// At least one model that the coordinator may use is on the model server.
extern Hook<bool()> cloudModelReady;
// The model list for the heartbeat; nullopt when the server could not be read.
extern Hook<std::optional<std::vector<modelInventory>>()> cloudInventory;
extern Hook<std::string()> cloudGPUStatus;
extern Hook<int()> cloudCPUCount;

}  // namespace tarvo
