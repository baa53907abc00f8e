// The compiled-in model catalog and the queries that decide which models may
// be advertised and serve jobs.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/error.hpp"

namespace tarvo {

struct nodeModelSpec {
  std::string Name;
  std::string Class;
  std::int64_t ApproxSizeGB = 0;
  std::int64_t MinVRAMMB = 0;
  std::int64_t MinRAMMB = 0;
  bool VRAMOnly = false;
  std::int64_t MinDiskMB = 0;
  bool AutoInstall = false;
  bool RequiresCert = false;
  bool Disabled = false;
  std::string PullFrom;
};

inline constexpr const char* qualifiedModelsSchema = "tarvo.node.qualified_models.v1";

const std::vector<nodeModelSpec>& nodeModelCatalog();
const std::vector<std::string>& baselineModels();

using qualifiedSet = std::map<std::string, bool>;

std::string modelQualificationPath();
qualifiedSet loadQualifiedModels();
Status saveQualifiedModels(const qualifiedSet& set);
std::vector<std::string> qualifiedModelNames();

bool modelRegistered(const std::string& name);
bool cloudModelAllowed(const std::string& name);
bool anyCloudModelReady();

}  // namespace tarvo
