// Files the agent carries inside its executable (the media worker and its
// workflow templates), byte for byte as they are in the repository's assets
// folder; the executable never reads the source tree.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace tarvo {

struct EmbeddedAsset {
  std::string_view name;  // path below assets/, with forward slashes
  std::string_view bytes;
};

// Every embedded file, in a fixed order.
const std::vector<EmbeddedAsset>& embeddedAssets();

// The bytes of one embedded file, or nothing for a name that is not one.
std::optional<std::string_view> embeddedAsset(std::string_view name);

}  // namespace tarvo
