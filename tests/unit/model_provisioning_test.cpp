#include <gtest/gtest.h>

#include "foundation/paths.hpp"
#include "inference/model_catalog.hpp"
#include "inference/model_policy.hpp"
#include "support/model_server.hpp"
#include "support/temp_root.hpp"

namespace tarvo {
namespace {

using json::Json;

const std::vector<std::string> fourModels = {"qwen3.5:2b-q4_K_M", "qwen3:4b-instruct",
                                             "tarvo-ilvo-4b", "qwen3.5:4b"};

class Provisioning : public testing::TempRoot {
 protected:
  void SetUp() override {
    TempRoot::SetUp();
    ASSERT_TRUE(server().ready()) << "the sandbox model server could not start on port 11434";
    server().control("/reset", Json::object());
    std::filesystem::create_directories(configDir());  // made by the installer before this
  }
  static testing::ModelServer& server() { return testing::ModelServer::instance(); }
  void script(const std::string& model, const Json& ops) {
    Json body = ops;
    body["model"] = model;
    server().control("/script", body);
  }
  std::vector<std::pair<std::string, std::string>> calls() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& r : server().get("/_control/requests")) {
      std::string path = r.value("path", "");
      if (path == "/api/tags" || path == "/api/show") continue;
      const Json& body = r["body"];
      std::string what = body.is_object() ? body.value("model", body.value("source", "")) : "";
      if (path == "/api/copy") what += " -> " + body.value("destination", "");
      out.emplace_back(path, what);
    }
    return out;
  }
  // Runs provisioning on the G = 0, R = 16384, D = 20000 machine (four
  // candidates) and returns its result and console output.
  std::pair<Status, std::string> provision() {
    ::testing::internal::CaptureStdout();
    Status result = provisionModelsFor(0, 16384, 20000);
    return {result, ::testing::internal::GetCapturedStdout()};
  }
};

TEST_F(Provisioning, PullsAliasesTestsAndQualifiesEveryCandidate) {
  auto [result, out] = provision();
  ASSERT_TRUE(result) << result.error().text << out;
  EXPECT_EQ(qualifiedModelNames(), fourModels);
  auto sequence = calls();
  std::vector<std::pair<std::string, std::string>> ilvo;
  for (const auto& call : sequence) {
    if (call.second.find("ilvo") != std::string::npos) ilvo.push_back(call);
  }
  EXPECT_EQ(ilvo, (std::vector<std::pair<std::string, std::string>>{
                      {"/api/pull", "tarvohub/tarvo-ilvo-4b"},
                      {"/api/copy", "tarvohub/tarvo-ilvo-4b -> tarvo-ilvo-4b"},
                      {"/api/generate", "tarvo-ilvo-4b"}}))
      << out;
  for (const auto& name : fourModels) {
    EXPECT_NE(out.find("MODEL_POLICY: checking " + name +
                       " for VRAM=0 MB RAM=16384 MB free disk=20000 MB"),
              std::string::npos);
    EXPECT_NE(
        out.find("MODEL_QUALIFIED: " + name + " passed local inference and may be advertised."),
        std::string::npos);
  }
}

TEST_F(Provisioning, AnAliasAlreadyPresentIsNotPulledAgain) {
  server().control("/models", {{"set", {"tarvo-ilvo-4b"}}});
  auto [result, out] = provision();
  ASSERT_TRUE(result) << out;
  EXPECT_NE(out.find("Model tarvo-ilvo-4b already installed; existing models are preserved."),
            std::string::npos);
  for (const auto& call : calls()) {
    EXPECT_FALSE(call.first == "/api/copy") << call.second;
  }
}

TEST_F(Provisioning, AFailedDownloadKeepsAnEarlierQualification) {
  ASSERT_TRUE(saveQualifiedModels({{"qwen3.5:4b", true}}));
  for (const auto& name : fourModels) script(name, {{"pull", {{"status", 500}}}});
  script("tarvohub/tarvo-ilvo-4b", {{"pull", {{"status", 500}}}});  // the alias's source
  auto [result, out] = provision();
  ASSERT_TRUE(result) << out;
  EXPECT_NE(out.find("MODEL_SKIPPED: qwen3.5:4b could not be downloaded: "), std::string::npos);
  EXPECT_EQ(qualifiedModelNames(), std::vector<std::string>{"qwen3.5:4b"});
}

TEST_F(Provisioning, ARunWhoseTestsAllFailIsAFailureEvenAfterAnEarlierQualification) {
  ASSERT_TRUE(saveQualifiedModels({{"qwen3.5:4b", true}, {"tarvo-ilvo-4b", true}}));
  for (const auto& name : fourModels) script(name, {{"generate", {{"status", 500}}}});
  auto [result, out] = provision();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text,
            "no locally tested model is available for this computer's hardware");
  EXPECT_NE(out.find("MODEL_NOT_QUALIFIED: qwen3.5:4b failed local inference: "),
            std::string::npos);
  // The failed models left the file.
  EXPECT_EQ(slurp(modelQualificationPath()),
            "{\n  \"schema\": \"tarvo.node.qualified_models.v1\",\n  \"models\": []\n}");
}

TEST_F(Provisioning, HardwareThatCarriesNothingOrAnUnknownDiskStopsFirst) {
  ::testing::internal::CaptureStdout();
  auto none = provisionModelsFor(0, 8000, 100000);
  auto noDisk = provisionModelsFor(8192, 32768, 0);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(none.error().text,
            "this computer does not meet the minimum RAM/VRAM/disk policy for an Tarvo model");
  EXPECT_EQ(noDisk.error().text, "could not determine free disk space for model provisioning");
  EXPECT_TRUE(calls().empty());
}

}  // namespace
}  // namespace tarvo
