#include "foundation/embedded_assets.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace tarvo {
namespace {

std::string repositoryFile(const std::string& name) {
  std::ifstream in(std::string(TARVO_SOURCE_DIR) + "/assets/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(EmbeddedAssets, EachIsByteEqualToItsFile) {
  const auto& assets = embeddedAssets();
  ASSERT_FALSE(assets.empty());
  for (const auto& asset : assets) {
    std::string file = repositoryFile(std::string(asset.name));
    ASSERT_FALSE(file.empty()) << asset.name;
    EXPECT_EQ(asset.bytes, file) << asset.name;
  }
  EXPECT_TRUE(embeddedAsset("worker/tarvo_node_worker.py"));
  EXPECT_TRUE(embeddedAsset("workflows/sd15_image_workflow.json"));
}

TEST(EmbeddedAssets, UnknownNamesAreNotFound) {
  for (const char* name :
       {"", "worker", "worker/TARVO_NODE_WORKER.PY", "../assets/icon/tarvo.svg"}) {
    EXPECT_FALSE(embeddedAsset(name)) << name;
  }
}

}  // namespace
}  // namespace tarvo
