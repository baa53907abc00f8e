#include "foundation/embedded_assets.hpp"

namespace tarvo {

std::optional<std::string_view> embeddedAsset(std::string_view name) {
  for (const auto& asset : embeddedAssets()) {
    if (asset.name == name) return asset.bytes;
  }
  return std::nullopt;
}

}  // namespace tarvo
