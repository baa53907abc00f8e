#include "inference/model_policy.hpp"

#include <fmt/printf.h>

#include "foundation/agent_log.hpp"
#include "foundation/atomic_file.hpp"
#include "foundation/files.hpp"
#include "foundation/hardware.hpp"
#include "foundation/json_read.hpp"
#include "foundation/paths.hpp"
#include "inference/ollama_client.hpp"

namespace tarvo {

std::string modelRegistryPath() {
  return joinPath({configDir(), "model-registry.json"});
}

std::string compiledModelRegistryText() {
  json::OrderedJson models = json::OrderedJson::array();
  for (const auto& row : nodeModelCatalog()) {
    json::OrderedJson entry = {
        {"name", row.Name},
        {"class", row.Class},
        {"approx_size_gb", row.ApproxSizeGB},
        {"min_vram_mb", row.MinVRAMMB},
        {"min_ram_mb", row.MinRAMMB},
        {"vram_only", row.VRAMOnly},
        {"min_disk_mb", row.MinDiskMB},
        {"auto_install", row.AutoInstall},
        {"requires_operator_certificate", row.RequiresCert},
        {"disabled", row.Disabled},
    };
    if (!row.PullFrom.empty()) entry["pull_from"] = row.PullFrom;
    models.push_back(std::move(entry));
  }
  json::OrderedJson document;
  document["schema"] = modelRegistrySchema;
  document["models"] = std::move(models);
  return json::indented(document);
}

Status writeCompiledModelRegistry() {
  if (auto made = createPrivateFolders(configDir()); !made) return made;
  return writeFileAtomic(modelRegistryPath(), ".new", compiledModelRegistryText());
}

bool modelEligibleForHardware(const nodeModelSpec& row, std::int64_t gpuMB, std::int64_t ramMB) {
  if (row.VRAMOnly) return gpuMB >= row.MinVRAMMB;
  return gpuMB >= row.MinVRAMMB || ramMB >= row.MinRAMMB;
}

std::vector<nodeModelSpec> automaticModelCandidates(std::int64_t gpuMB, std::int64_t ramMB,
                                                    std::int64_t diskMB) {
  std::vector<nodeModelSpec> rows;
  for (const auto& row : nodeModelCatalog()) {
    if (!row.Disabled && row.AutoInstall && !row.RequiresCert && diskMB >= row.MinDiskMB &&
        modelEligibleForHardware(row, gpuMB, ramMB)) {
      rows.push_back(row);
    }
  }
  return rows;
}

std::string modelPolicyDecision(const nodeModelSpec& row, std::int64_t gpuMB, std::int64_t ramMB,
                                std::int64_t diskMB) {
  const char* name = row.Name.c_str();
  if (row.Disabled) {
    return fmt::sprintf(
        "MODEL_POLICY_EXCLUDED: %s is a disabled catalog entry (not offered on any hardware).",
        name);
  }
  if (row.RequiresCert) {
    return fmt::sprintf(
        "MODEL_POLICY_EXCLUDED: %s requires an operator certificate; not auto-installed by this "
        "policy.",
        name);
  }
  if (!row.AutoInstall) {
    return fmt::sprintf("MODEL_POLICY_EXCLUDED: %s is not marked for automatic install.", name);
  }
  if (diskMB < row.MinDiskMB) {
    return fmt::sprintf(
        "MODEL_POLICY_EXCLUDED: %s needs >=%d MB free disk; this computer has %d MB free.", name,
        row.MinDiskMB, diskMB);
  }
  if (row.VRAMOnly && gpuMB < row.MinVRAMMB) {
    return fmt::sprintf(
        "MODEL_POLICY_EXCLUDED: %s needs >=%d MB VRAM (no RAM fallback for this model); this "
        "computer has VRAM=%d MB (short by %d MB).",
        name, row.MinVRAMMB, gpuMB, row.MinVRAMMB - gpuMB);
  }
  if (!row.VRAMOnly && gpuMB < row.MinVRAMMB && ramMB < row.MinRAMMB) {
    return fmt::sprintf(
        "MODEL_POLICY_EXCLUDED: %s needs >=%d MB VRAM OR >=%d MB RAM; this computer has VRAM=%d "
        "MB RAM=%d MB (short by %d MB VRAM and %d MB RAM).",
        name, row.MinVRAMMB, row.MinRAMMB, gpuMB, ramMB, row.MinVRAMMB - gpuMB,
        row.MinRAMMB - ramMB);
  }
  return fmt::sprintf(
      "MODEL_POLICY_CANDIDATE: %s is eligible on this hardware (VRAM=%d MB RAM=%d MB free "
      "disk=%d MB); will attempt pull + local inference test.",
      name, gpuMB, ramMB, diskMB);
}

void logModelPolicyDecisions(std::int64_t gpuMB, std::int64_t ramMB, std::int64_t diskMB) {
  for (const auto& row : nodeModelCatalog()) {
    progress("%s", modelPolicyDecision(row, gpuMB, ramMB, diskMB));
  }
}

Status pullCatalogModel(const nodeModelSpec& row) {
  std::string size = "about " + std::to_string(row.ApproxSizeGB > 0 ? row.ApproxSizeGB : 0) + " GB";
  if (row.PullFrom.empty()) return pullModelNamed(row.Name, size);
  if (modelPresentNamed(row.Name)) {
    progress("Model %s already installed; existing models are preserved.", row.Name);
    return {};
  }
  if (auto pulled = pullModelNamed(row.PullFrom, size); !pulled) return pulled;
  return copyOllamaModel(row.PullFrom, row.Name);
}

Status provisionHardwareModels() {
  if (auto written = writeCompiledModelRegistry(); !written) {
    progress("MODEL_REGISTRY_WRITE_SKIPPED: %s (not fatal; continuing)", written.error().text);
  }
  std::int64_t ramMB = memoryStatusMB().first;
  std::int64_t gpuMB = vramMBFromGPU(gpuStatus());
  std::int64_t diskMB = freeDiskSpaceMB(appRoot());
  return provisionModelsFor(gpuMB, ramMB, diskMB);
}

Status provisionModelsFor(std::int64_t gpuMB, std::int64_t ramMB, std::int64_t diskMB) {
  if (diskMB <= 0) return fail("could not determine free disk space for model provisioning");
  logModelPolicyDecisions(gpuMB, ramMB, diskMB);
  auto candidates = automaticModelCandidates(gpuMB, ramMB, diskMB);
  if (candidates.empty()) {
    return fail("this computer does not meet the minimum RAM/VRAM/disk policy for an Tarvo model");
  }

  auto save = [](const qualifiedSet& set) {
    if (auto saved = saveQualifiedModels(set); !saved) {
      progress("MODEL_QUALIFICATION_WRITE_SKIPPED: %s (not fatal; continuing)", saved.error().text);
    }
  };
  qualifiedSet set = loadQualifiedModels();
  int passed = 0;
  for (const auto& row : candidates) {
    progress("MODEL_POLICY: checking %s for VRAM=%d MB RAM=%d MB free disk=%d MB", row.Name, gpuMB,
             ramMB, diskMB);
    if (auto pulled = pullCatalogModel(row); !pulled) {
      progress("MODEL_SKIPPED: %s could not be downloaded: %s", row.Name, pulled.error().text);
      continue;
    }
    if (auto tested = localGenerateTestNamed(row.Name); !tested) {
      progress("MODEL_NOT_QUALIFIED: %s failed local inference: %s", row.Name, tested.error().text);
      set.erase(row.Name);
      continue;
    }
    set[row.Name] = true;
    save(set);
    progress("MODEL_QUALIFIED: %s passed local inference and may be advertised.", row.Name);
    ++passed;
  }
  if (passed > 0 || !qualifiedModelNames().empty()) {
    save(set);
    // The file read a moment ago may still have named models that this run
    // has just failed: success needs a qualified model after the save.
    if (passed > 0 || !qualifiedModelNames().empty()) return {};
  }
  return fail("no locally tested model is available for this computer's hardware");
}

}  // namespace tarvo
