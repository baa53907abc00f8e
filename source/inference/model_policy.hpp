// The hardware policy and the provisioning run: which catalog models this
// computer can carry, and pulling, aliasing, testing and qualifying them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "inference/model_catalog.hpp"
#include "platform/error.hpp"

namespace tarvo {

inline constexpr const char* modelRegistrySchema = "tarvo.node.model_registry.v1";

std::string modelRegistryPath();
// The whole catalog as "model-registry.json" holds it.
std::string compiledModelRegistryText();
Status writeCompiledModelRegistry();

// gpuMB is the memory of all GPUs together, ramMB the total physical memory.
bool modelEligibleForHardware(const nodeModelSpec& row, std::int64_t gpuMB, std::int64_t ramMB);
std::vector<nodeModelSpec> automaticModelCandidates(std::int64_t gpuMB, std::int64_t ramMB,
                                                    std::int64_t diskMB);
// The one policy line of a catalog row, and all of them as progress lines.
std::string modelPolicyDecision(const nodeModelSpec& row, std::int64_t gpuMB, std::int64_t ramMB,
                                std::int64_t diskMB);
void logModelPolicyDecisions(std::int64_t gpuMB, std::int64_t ramMB, std::int64_t diskMB);

Status pullCatalogModel(const nodeModelSpec& row);

// Measured hardware, then provisioning with those figures.
Status provisionHardwareModels();
Status provisionModelsFor(std::int64_t gpuMB, std::int64_t ramMB, std::int64_t diskMB);

}  // namespace tarvo
