#include "coordinator/cloud_hooks.hpp"

#include "coordinator/cloud_state.hpp"
#include "foundation/hardware.hpp"
#include "inference/model_catalog.hpp"
#include "platform/env.hpp"

namespace tarvo {

Hook<Status(const std::string&, bool)> cloudACL{secureCloudACL};
Hook<bool()> cloudModelReady{anyCloudModelReady};
Hook<std::optional<std::vector<modelInventory>>()> cloudInventory{ollamaModelInventory};
Hook<std::string()> cloudGPUStatus{gpuStatus};
Hook<int()> cloudCPUCount{platform::logicalCpuCount};

}  // namespace tarvo
