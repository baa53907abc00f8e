#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/json_read.hpp"
#include "foundation/paths.hpp"
#include "inference/model_catalog.hpp"
#include "inference/model_policy.hpp"
#include "support/temp_root.hpp"

namespace tarvo {
namespace {

std::vector<std::string> names(const std::vector<nodeModelSpec>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.push_back(row.Name);
  return out;
}

std::vector<std::string> decisions(std::int64_t g, std::int64_t r, std::int64_t d) {
  std::vector<std::string> out;
  for (const auto& row : nodeModelCatalog()) out.push_back(modelPolicyDecision(row, g, r, d));
  return out;
}

const std::string certLine(const std::string& name) {
  return "MODEL_POLICY_EXCLUDED: " + name +
         " requires an operator certificate; not auto-installed by this policy.";
}

TEST(ModelPolicy, HardwareCases) {
  struct Case {
    std::int64_t g, r, d;
    std::vector<std::string> candidates;
  };
  const std::vector<std::string> four = {"qwen3.5:2b-q4_K_M", "qwen3:4b-instruct", "tarvo-ilvo-4b",
                                         "qwen3.5:4b"};
  std::vector<std::string> five = four;
  five.push_back("qwen3.5:9b");
  const Case cases[] = {
      {8192, 16384, 20000, five},              // GPU sum reaches row 5
      {0, 16384, 20000, four},                 // memory fallback
      {0, 16384, 10000, four},                 // disk short for row 5
      {0, 8000, 100000, {}},                   // nothing
      {3072, 0, 4096, {"qwen3.5:2b-q4_K_M"}},  // exactly enough
      {3071, 12287, 100000, {}},               // one short of each
      {0, 12288, 4095, {}},                    // disk one short
      {0, 1000000, 1000000, four},             // RAM never unlocks row 5
      {1000000, 1000000, 1000000, five},       // certificates stay out
  };
  for (const auto& c : cases) {
    EXPECT_EQ(names(automaticModelCandidates(c.g, c.r, c.d)), c.candidates)
        << c.g << " " << c.r << " " << c.d;
    // The policy lines and the candidates follow the same rule.
    std::vector<std::string> fromLines;
    auto lines = decisions(c.g, c.r, c.d);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].starts_with("MODEL_POLICY_CANDIDATE")) {
        fromLines.push_back(nodeModelCatalog()[i].Name);
      }
    }
    EXPECT_EQ(fromLines, c.candidates);
  }
}

TEST(ModelPolicy, LinesNameTheFirstReasonAndTheShortfall) {
  auto gpu = decisions(8192, 16384, 20000);
  EXPECT_EQ(gpu[4],
            "MODEL_POLICY_CANDIDATE: qwen3.5:9b is eligible on this hardware (VRAM=8192 MB "
            "RAM=16384 MB free disk=20000 MB); will attempt pull + local inference test.");
  for (int i = 5; i < 9; ++i) EXPECT_EQ(gpu[i], certLine(nodeModelCatalog()[i].Name));
  EXPECT_EQ(gpu[9],
            "MODEL_POLICY_EXCLUDED: qwen3.5:397b-a17b is a disabled catalog entry (not offered on "
            "any hardware).");

  EXPECT_EQ(decisions(0, 16384, 20000)[4],
            "MODEL_POLICY_EXCLUDED: qwen3.5:9b needs >=8192 MB VRAM (no RAM fallback for this "
            "model); this computer has VRAM=0 MB (short by 8192 MB).");
  EXPECT_EQ(decisions(0, 16384, 10000)[4],
            "MODEL_POLICY_EXCLUDED: qwen3.5:9b needs >=14336 MB free disk; this computer has "
            "10000 MB free.");
  EXPECT_EQ(decisions(0, 8000, 100000)[0],
            "MODEL_POLICY_EXCLUDED: qwen3.5:2b-q4_K_M needs >=3072 MB VRAM OR >=12288 MB RAM; "
            "this computer has VRAM=0 MB RAM=8000 MB (short by 3072 MB VRAM and 4288 MB RAM).");
  nodeModelSpec manual = nodeModelCatalog()[0];
  manual.AutoInstall = false;
  EXPECT_EQ(modelPolicyDecision(manual, 0, 0, 0),
            "MODEL_POLICY_EXCLUDED: qwen3.5:2b-q4_K_M is not marked for automatic install.");
}

TEST(ModelPolicy, TheRegistryListsTheWholeCatalog) {
  auto document = json::parse(compiledModelRegistryText());
  ASSERT_TRUE(document);
  EXPECT_EQ((*document)["schema"], "tarvo.node.model_registry.v1");
  const auto& rows = (*document)["models"];
  ASSERT_EQ(rows.size(), 10u);
  EXPECT_EQ(rows[2]["pull_from"], "tarvohub/tarvo-ilvo-4b");
  EXPECT_FALSE(rows[1].contains("pull_from"));
  EXPECT_EQ(rows[4]["min_ram_mb"], 32000);
  EXPECT_EQ(rows[9]["disabled"], true);
  // Keys in field order.
  EXPECT_TRUE(compiledModelRegistryText().find(
                  "\"name\": \"qwen3.5:2b-q4_K_M\",\n      \"class\": \"standard\",\n      "
                  "\"approx_size_gb\": 2,") != std::string::npos);
}

class Qualification : public testing::TempRoot {
 protected:
  void write(const std::string& text) { spit(modelQualificationPath(), text); }
};

TEST_F(Qualification, AnotherSchemaIsIgnoredAsAWhole) {
  write(R"({"schema": "tarvo.node.qualified_models.v2", "models": ["qwen3.5:4b"]})");
  // The fallback holds at most the baseline models that the model server has.
  EXPECT_FALSE(loadQualifiedModels().contains("qwen3.5:4b"));
  EXPECT_FALSE(cloudModelAllowed("qwen3.5:4b"));
}

TEST_F(Qualification, UnknownNamesLoadButNeverServeAndVanishOnSave) {
  write(
      R"({"schema": "tarvo.node.qualified_models.v1", "models": ["old-model:1b", "qwen3.5:4b"]})");
  auto set = loadQualifiedModels();
  EXPECT_TRUE(set.contains("old-model:1b"));
  EXPECT_FALSE(cloudModelAllowed("old-model:1b"));
  EXPECT_TRUE(cloudModelAllowed("qwen3.5:4b"));
  EXPECT_FALSE(cloudModelAllowed("qwen3.5:9b"));
  EXPECT_TRUE(cloudModelAllowed("qwen3:4b-instruct"));  // baseline, qualified or not
  EXPECT_EQ(qualifiedModelNames(), std::vector<std::string>{"qwen3.5:4b"});
  set["qwen3.5:397b-a17b"] = true;  // disabled rows are never written
  ASSERT_TRUE(saveQualifiedModels(set));
  EXPECT_EQ(slurp(modelQualificationPath()),
            "{\n  \"schema\": \"tarvo.node.qualified_models.v1\",\n  \"models\": [\n    "
            "\"qwen3.5:4b\"\n  ]\n}");
  ASSERT_TRUE(saveQualifiedModels({}));
  EXPECT_EQ(slurp(modelQualificationPath()),
            "{\n  \"schema\": \"tarvo.node.qualified_models.v1\",\n  \"models\": []\n}");
}

}  // namespace
}  // namespace tarvo
