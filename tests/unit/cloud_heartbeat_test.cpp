#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "coordinator/cloud_hooks.hpp"
#include "coordinator/heartbeat.hpp"
#include "coordinator/jobs.hpp"

namespace tarvo {
namespace {

TEST(OutputBudget, DefaultsAndCaps) {
  const std::pair<std::int64_t, std::int64_t> cases[] = {
      {-5, 256}, {0, 256}, {1, 1}, {255, 255}, {4096, 4096}, {4097, 4096}, {5000, 4096},
  };
  for (auto [requested, budget] : cases) {
    EXPECT_EQ(effectiveOutputTokens(requested), budget) << requested;
  }
}

// The heartbeat body with the hooks bound to a scripted machine.
class HeartbeatBody : public ::testing::Test {
 protected:
  void SetUp() override {
    saved.ready = cloudModelReady.replaceForTests([this] { return ready; });
    saved.inventory = cloudInventory.replaceForTests([this] {
      ++inventoryCalls;
      return inventory;
    });
    saved.gpu = cloudGPUStatus.replaceForTests([this] { return gpu; });
    saved.cpus = cloudCPUCount.replaceForTests([] { return 6; });
  }
  void TearDown() override {
    cloudModelReady.replaceForTests(saved.ready);
    cloudInventory.replaceForTests(saved.inventory);
    cloudGPUStatus.replaceForTests(saved.gpu);
    cloudCPUCount.replaceForTests(saved.cpus);
  }

  static modelInventory model(const std::string& name) {
    modelInventory record;
    record.Name = name;
    record.SizeBytes = 2500000000;
    return record;
  }

  struct {
    decltype(cloudModelReady)::Function ready;
    decltype(cloudInventory)::Function inventory;
    decltype(cloudGPUStatus)::Function gpu;
    decltype(cloudCPUCount)::Function cpus;
  } saved;
  bool ready = true;
  std::optional<std::vector<modelInventory>> inventory;
  std::string gpu = "not_detected";
  int inventoryCalls = 0;
};

TEST_F(HeartbeatBody, HasExactlyTheNineKeys) {
  inventory = std::vector{model("qwen3:4b-instruct")};
  auto body = cloudHeartbeatBody(true);
  std::vector<std::string> keys;
  for (const auto& [key, value] : body.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"accepting", "gpu", "logical_cpu", "model_inventory",
                                            "models", "ram_available_mb", "ram_total_mb",
                                            "video_capable", "vram_mb"}));
  EXPECT_EQ(body["models"], json::Json::array({"qwen3:4b-instruct"}));
  EXPECT_EQ(body["model_inventory"][0]["name"], "qwen3:4b-instruct");
  EXPECT_EQ(body["accepting"], true);
  EXPECT_EQ(body["logical_cpu"], 6);
  EXPECT_GT(body["ram_total_mb"].get<std::int64_t>(), 0);
}

TEST_F(HeartbeatBody, ModelsAndAcceptingFollowReadinessAndTheJobsFlag) {
  struct Case {
    bool ready;
    std::optional<std::vector<modelInventory>> inventory;
    bool jobsEnabled;
    json::Json models;
    json::Json inventoryJson;
    bool accepting;
  };
  auto one = std::vector{model("a:1b")};
  const Case cases[] = {
      {false, one, true, json::Json::array(), json::Json::array(), false},
      {true, std::nullopt, true, json::Json::array(), nullptr, false},
      {true, std::vector<modelInventory>{}, true, json::Json::array(), json::Json::array(), false},
      {true, one, false, json::Json::array({"a:1b"}), json::Json::array({{}}), false},
      {true, one, true, json::Json::array({"a:1b"}), json::Json::array({{}}), true},
  };
  for (const auto& c : cases) {
    ready = c.ready;
    inventory = c.inventory;
    inventoryCalls = 0;
    auto body = cloudHeartbeatBody(c.jobsEnabled);
    SCOPED_TRACE(body.dump());
    EXPECT_EQ(body["models"], c.models);
    if (c.inventoryJson.is_null()) {
      EXPECT_TRUE(body["model_inventory"].is_null());
    } else {
      EXPECT_EQ(body["model_inventory"].size(), c.inventoryJson.size());
    }
    EXPECT_EQ(body["accepting"], c.accepting);
    EXPECT_EQ(inventoryCalls, c.ready ? 1 : 0);  // no model ready: the list is not even asked
  }
}

TEST_F(HeartbeatBody, GpuFiguresComeFromOneReadOfTheGpuText) {
  const std::tuple<std::string, std::int64_t, bool> cases[] = {
      {"NVIDIA GeForce RTX 4070, 12282, 512, 3", 12282, true},
      {"NVIDIA GeForce GTX 1650, 4096, 100, 1\nNVIDIA GeForce GTX 1650, 4096, 100, 1", 8192, false},
      {"NVIDIA RTX A2000, 8192, 0, 0", 8192, true},
      {"not_detected", 0, false},
  };
  for (const auto& [text, vram, video] : cases) {
    gpu = text;
    auto body = cloudHeartbeatBody(false);
    EXPECT_EQ(body["gpu"], text);
    EXPECT_EQ(body["vram_mb"], vram) << text;
    EXPECT_EQ(body["video_capable"], video) << text;
  }
}

}  // namespace
}  // namespace tarvo
