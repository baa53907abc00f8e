#include "inference/model_catalog.hpp"

#include <algorithm>

#include "foundation/atomic_file.hpp"
#include "foundation/files.hpp"
#include "foundation/json_read.hpp"
#include "foundation/paths.hpp"
#include "inference/ollama_client.hpp"

namespace tarvo {

namespace {
constexpr std::size_t qualificationReadCap = 1 << 20;
}

const std::vector<nodeModelSpec>& nodeModelCatalog() {
  static const std::vector<nodeModelSpec> catalog = {
      {"qwen3.5:2b-q4_K_M", "standard", 2, 3072, 12288, false, 4096, true, false, false, ""},
      {"qwen3:4b-instruct", "standard", 3, 4096, 16384, false, 6144, true, false, false, ""},
      {"tarvo-ilvo-4b", "standard", 3, 4096, 16384, false, 6144, true, false, false,
       "tarvohub/tarvo-ilvo-4b"},
      {"qwen3.5:4b", "standard", 3, 4096, 16384, false, 6144, true, false, false, ""},
      {"qwen3.5:9b", "advanced", 7, 8192, 32000, true, 14336, true, false, false, ""},
      {"qwen3.5:27b", "large", 18, 24576, 65536, false, 36864, false, true, false, ""},
      {"qwen3.5:35b", "large", 24, 32768, 98304, false, 49152, false, true, false, ""},
      {"qwen3.5:35b-a3b", "large", 24, 32768, 98304, false, 49152, false, true, false, ""},
      {"qwen3.5:122b", "ultra", 78, 98304, 196608, false, 153600, false, true, false, ""},
      {"qwen3.5:397b-a17b", "research", 0, 0, 0, false, 0, false, false, true, ""},
  };
  return catalog;
}

const std::vector<std::string>& baselineModels() {
  static const std::vector<std::string> names = {"qwen3.5:2b-q4_K_M", "qwen3:4b-instruct"};
  return names;
}

std::string modelQualificationPath() {
  return joinPath({configDir(), "qualified-models.json"});
}

bool modelRegistered(const std::string& name) {
  return std::any_of(nodeModelCatalog().begin(), nodeModelCatalog().end(),
                     [&](const nodeModelSpec& row) { return !row.Disabled && row.Name == name; });
}

qualifiedSet loadQualifiedModels() {
  qualifiedSet set;
  if (auto text = readFileCapped(modelQualificationPath(), qualificationReadCap)) {
    auto document = json::parse(*text);
    std::string schema;
    const json::Json* models = document ? json::member(*document, "models") : nullptr;
    bool modelsReadable =
        models == nullptr || models->is_null() ||
        (models->is_array() && std::all_of(models->begin(), models->end(),
                                           [](const json::Json& v) { return v.is_string(); }));
    if (document && document->is_object() && json::readString(*document, "schema", schema) &&
        modelsReadable && schema == qualifiedModelsSchema) {
      if (models != nullptr && models->is_array()) {
        for (const auto& name : *models) set[name.get<std::string>()] = true;
      }
      return set;
    }
  }
  for (const std::string& name : baselineModels()) {
    if (modelPresentNamed(name)) set[name] = true;
  }
  return set;
}

Status saveQualifiedModels(const qualifiedSet& set) {
  std::vector<std::string> names;
  for (const auto& row : nodeModelCatalog()) {
    if (!row.Disabled && set.contains(row.Name) && set.at(row.Name)) names.push_back(row.Name);
  }
  std::sort(names.begin(), names.end());
  json::OrderedJson document;
  document["schema"] = qualifiedModelsSchema;
  document["models"] = names;
  return writeFileAtomic(modelQualificationPath(), ".new", json::indented(document));
}

std::vector<std::string> qualifiedModelNames() {
  qualifiedSet set = loadQualifiedModels();
  std::vector<std::string> names;
  for (const auto& row : nodeModelCatalog()) {
    if (!row.Disabled && set.contains(row.Name) && set.at(row.Name)) names.push_back(row.Name);
  }
  return names;
}

bool cloudModelAllowed(const std::string& name) {
  const auto& baseline = baselineModels();
  if (std::find(baseline.begin(), baseline.end(), name) != baseline.end()) return true;
  if (!modelRegistered(name)) return false;
  qualifiedSet set = loadQualifiedModels();
  return set.contains(name) && set.at(name);
}

bool anyCloudModelReady() {
  for (const std::string& name : baselineModels()) {
    if (modelPresentNamed(name)) return true;
  }
  for (const auto& [name, qualified] : loadQualifiedModels()) {
    if (qualified && modelRegistered(name) && modelPresentNamed(name)) return true;
  }
  return false;
}

}  // namespace tarvo
