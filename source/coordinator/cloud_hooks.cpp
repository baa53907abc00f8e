#include "coordinator/cloud_hooks.hpp"

#include "coordinator/cloud_state.hpp"
#include "foundation/hardware.hpp"
#include "inference/model_catalog.hpp"
#include "platform/env.hpp"

namespace tarvo {

std::function<Status(const std::string&, bool)> cloudACL = secureCloudACL;
std::function<bool()> cloudModelReady = anyCloudModelReady;
std::function<std::optional<std::vector<modelInventory>>()> cloudInventory = ollamaModelInventory;
std::function<std::string()> cloudGPUStatus = gpuStatus;
std::function<int()> cloudCPUCount = platform::logicalCpuCount;

}  // namespace tarvo
