#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "foundation/paths.hpp"
#include "inference/model_catalog.hpp"
#include "inference/ollama_client.hpp"
#include "support/model_server.hpp"
#include "support/temp_root.hpp"

namespace tarvo {
namespace {

using json::Json;

TEST(OllamaClientRules, CapabilitiesAndMemoryEstimate) {
  struct Case {
    const char* name;
    std::vector<std::string> capabilities;
  } cases[] = {
      {"qwen3:4b-instruct", {"text", "chat", "summarization", "code"}},
      {"qwen2.5-VL:7b", {"text", "chat", "summarization", "vision", "code"}},
      {"nomic-embed-text", {"embedding"}},
      {"llama3.2:1b", {"text", "chat", "summarization"}},
      {"deepseek-coder", {"text", "chat", "summarization", "code"}},
  };
  for (const auto& c : cases) EXPECT_EQ(capabilitiesForModel(c.name), c.capabilities) << c.name;
  EXPECT_EQ(vramEstimateMB(0), 0);
  EXPECT_EQ(vramEstimateMB(1), 1);
  EXPECT_EQ(vramEstimateMB(2000000000), 2289);
  // A size the model server reports is outside input: the largest one must
  // not overflow on the way to megabytes.
  EXPECT_EQ(vramEstimateMB(std::numeric_limits<std::int64_t>::max()), 10555311626649);
  EXPECT_EQ(
      generationRequestBody("m", "p", 300),
      R"({"model":"m","prompt":"p","stream":false,"think":false,"options":{"num_predict":300}})");
  EXPECT_EQ(goQuoted("a\"b\n"), "\"a\\\"b\\n\"");
}

class OllamaClient : public testing::TempRoot {
 protected:
  void SetUp() override {
    TempRoot::SetUp();
    ASSERT_TRUE(server().ready()) << "the sandbox model server could not start on port 11434";
    server().control("/reset", Json::object());
  }
  static testing::ModelServer& server() { return testing::ModelServer::instance(); }
  void models(const std::vector<std::string>& names) {
    server().control("/models", {{"set", names}});
  }
  void script(const Json& body) { server().control("/script", body); }
  std::vector<std::string> requestPaths() {
    std::vector<std::string> paths;
    for (const auto& r : server().get("/_control/requests")) paths.push_back(r.value("path", ""));
    return paths;
  }
  std::string captured(const std::function<void()>& work) {
    ::testing::internal::CaptureStdout();
    work();
    return ::testing::internal::GetCapturedStdout();
  }
};

TEST_F(OllamaClient, PresenceTriesLatestOnlyForUntaggedNames) {
  models({"tarvohub/tarvo-ilvo-4b:latest", "qwen3:4b-instruct"});
  server().control("/requests/reset", Json::object());
  EXPECT_TRUE(modelPresentNamed("tarvohub/tarvo-ilvo-4b"));
  EXPECT_EQ(requestPaths().size(), 2u);

  server().control("/requests/reset", Json::object());
  EXPECT_TRUE(modelPresentNamed("qwen3:4b-instruct"));
  EXPECT_FALSE(modelPresentNamed("qwen3:8b"));
  EXPECT_EQ(requestPaths().size(), 2u);  // one query each

  server().control("/requests/reset", Json::object());
  EXPECT_FALSE(modelPresentNamed("ns:with:colons/model"));  // only the last element's tag counts
  EXPECT_EQ(requestPaths().size(), 2u);
}

TEST_F(OllamaClient, PullRetriesOnlyAccessDenied) {
  script({{"model", "qwen3:4b-instruct"}, {"pull", {{"fail_times", 2}}}});
  std::string out;
  Status pulled;
  out = captured([&] { pulled = pullModelNamed("qwen3:4b-instruct", "about 3 GB"); });
  ASSERT_TRUE(pulled) << pulled.error().text;
  EXPECT_NE(
      out.find("Qwen qwen3:4b-instruct: retrying after a transient write error (attempt 2/3)..."),
      std::string::npos);
  EXPECT_NE(out.find("(attempt 3/3)"), std::string::npos);
  EXPECT_NE(
      out.find(
          "Downloading Qwen qwen3:4b-instruct (about 3 GB). Existing models will not be removed."),
      std::string::npos);
  EXPECT_NE(out.find("Qwen model downloaded and verified in Ollama tags."), std::string::npos);
  EXPECT_TRUE(modelPresentNamed("qwen3:4b-instruct"));

  out = captured([&] { pulled = pullModelNamed("qwen3:4b-instruct", "about 3 GB"); });
  EXPECT_NE(out.find("Qwen qwen3:4b-instruct already installed; existing models are preserved."),
            std::string::npos);

  script({{"model", "qwen3.5:9b"}, {"pull", {{"status", 500}}}});
  out = captured([&] { pulled = pullModelNamed("qwen3.5:9b", "about 7 GB"); });
  ASSERT_FALSE(pulled);
  EXPECT_EQ(pulled.error().text, "Qwen download HTTP 500");
  EXPECT_EQ(out.find("retrying"), std::string::npos);

  script({{"model", "qwen3.5:4b"}, {"pull", {{"install", false}}}});
  captured([&] { pulled = pullModelNamed("qwen3.5:4b", "about 3 GB"); });
  ASSERT_FALSE(pulled);
  EXPECT_EQ(pulled.error().text, "Qwen pull ended without model in Ollama /api/tags");

  script({{"model", "qwen3.5:27b"}, {"pull", {{"fail_times", 1}, {"error", "disk full"}}}});
  captured([&] { pulled = pullModelNamed("qwen3.5:27b", "about 18 GB"); });
  ASSERT_FALSE(pulled);
  EXPECT_EQ(pulled.error().text, "Ollama pull: disk full");
}

TEST_F(OllamaClient, PullProgressIsReportedAtOnceThenAtMostEvery12Seconds) {
  script({{"model", "qwen3.5:2b-q4_K_M"}, {"pull", {{"progress_lines", 8}, {"line_delay", 0.05}}}});
  std::string out =
      captured([] { ASSERT_TRUE(pullModelNamed("qwen3.5:2b-q4_K_M", "about 2 GB")); });
  std::size_t reports = 0;
  for (std::size_t at = out.find("[Tarvo] Qwen: "); at != std::string::npos;
       at = out.find("[Tarvo] Qwen: ", at + 1))
    ++reports;
  for (std::size_t at = out.find("[Tarvo] Qwen download: "); at != std::string::npos;
       at = out.find("[Tarvo] Qwen download: ", at + 1)) {
    ++reports;
  }
  EXPECT_EQ(reports, 1u) << out;
  EXPECT_NE(out.find("[Tarvo] Qwen: pulling manifest"), std::string::npos) << out;
}

TEST_F(OllamaClient, QualificationTestOutcomes) {
  models({"m:1"});
  struct Case {
    Json generate;
    std::string error;  // empty: passes
  } cases[] = {
      {Json::object(), ""},
      {{{"response", " \n\t "}},
       R"(local inference returned no result (done=true done_reason="stop" raw=)"},
      {{{"error", "out of memory"}}, "Ollama reported an error: out of memory"},
      {{{"status", 503}, {"raw", "  busy  "}}, "local inference failed HTTP 503: busy"},
      {{{"raw", "not json"}}, "could not parse Ollama response: "},
  };
  for (const auto& c : cases) {
    server().control("/reset", Json::object());
    models({"m:1"});
    script({{"model", "m:1"}, {"generate", c.generate}});
    Status tested;
    std::string out = captured([&] { tested = localGenerateTestNamed("m:1"); });
    if (c.error.empty()) {
      ASSERT_TRUE(tested) << tested.error().text;
      EXPECT_NE(out.find("Local Qwen inference PASSED (m:1)."), std::string::npos);
      Json sent = server().get("/_control/requests").back()["body"];
      EXPECT_EQ(sent["options"]["num_predict"], 300);
      EXPECT_EQ(sent["prompt"], "Reply only TARVO_OK");
    } else {
      ASSERT_FALSE(tested) << c.generate.dump();
      EXPECT_EQ(tested.error().text.rfind(c.error, 0), 0u) << tested.error().text;
    }
  }
}

TEST_F(OllamaClient, CopyContextLengthAndInventory) {
  models({"qwen3:4b-instruct", "qwen3.5:2b-q4_K_M:latest", "other:latest"});
  std::string out =
      captured([] { ASSERT_TRUE(copyOllamaModel("qwen3:4b-instruct", "tarvo-ilvo-4b")); });
  EXPECT_NE(out.find("MODEL_ALIAS: qwen3:4b-instruct copied to tarvo-ilvo-4b"), std::string::npos);
  auto failed = copyOllamaModel("missing:1", "x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "ollama copy missing:1 -> x failed: HTTP 404 Not Found");

  script({{"model", "qwen3:4b-instruct"},
          {"show",
           {{"model_info",
             {{"a.context_length", 8192},
              {"B.Context_Length", 32768},
              {"c.context_length", 16777217},
              {"d.context_length", "99"}}}}}});
  EXPECT_EQ(ollamaContextLength("qwen3:4b-instruct"), 32768);
  EXPECT_EQ(ollamaContextLength("nope:1"), 0);

  auto inventory = ollamaModelInventory();
  ASSERT_TRUE(inventory);
  std::vector<std::string> names;
  for (const auto& m : *inventory) names.push_back(m.Name);
  // Baselines are allowed without qualification; the catalog name loses ":latest";
  // an uncatalogued model and an unqualified alias are not advertised.
  EXPECT_EQ(names, (std::vector<std::string>{"qwen3:4b-instruct", "qwen3.5:2b-q4_K_M"}));
  EXPECT_EQ((*inventory)[0].ContextLength, 32768);
  EXPECT_EQ((*inventory)[0].VRAMRequiredMB, vramEstimateMB((*inventory)[0].SizeBytes));

  spit(modelQualificationPath(),
       R"({"schema":"tarvo.node.qualified_models.v1","models":["tarvo-ilvo-4b"]})");
  inventory = ollamaModelInventory();
  ASSERT_TRUE(inventory);
  EXPECT_EQ(inventory->size(), 3u);
}

TEST_F(OllamaClient, QualifiedSetFallsBackToBaselinesPresentAndDropsUnknownNamesOnSave) {
  models({"qwen3:4b-instruct"});
  EXPECT_EQ(qualifiedModelNames(), std::vector<std::string>{"qwen3:4b-instruct"});  // no file
  spit(modelQualificationPath(), R"({"schema":"other","models":["qwen3.5:9b"]})");
  EXPECT_EQ(qualifiedModelNames(), std::vector<std::string>{"qwen3:4b-instruct"});
  spit(modelQualificationPath(),
       R"({"schema":"tarvo.node.qualified_models.v1","models":["qwen3.5:9b","gone:1"]})");
  auto set = loadQualifiedModels();
  EXPECT_TRUE(set.contains("gone:1"));
  EXPECT_FALSE(cloudModelAllowed("gone:1"));
  EXPECT_TRUE(cloudModelAllowed("qwen3.5:9b"));
  EXPECT_TRUE(cloudModelAllowed("qwen3:4b-instruct"));
  ASSERT_TRUE(saveQualifiedModels(set));
  EXPECT_EQ(slurp(modelQualificationPath()),
            "{\n  \"schema\": \"tarvo.node.qualified_models.v1\",\n  \"models\": [\n    "
            "\"qwen3.5:9b\"\n  ]\n}");
  EXPECT_TRUE(anyCloudModelReady());
  models({});
  EXPECT_FALSE(anyCloudModelReady());
}

// What the owner gets back: every model in the server's memory, each by the
// documented unload call, and nothing else asked of the server.
TEST_F(OllamaClient, EveryLoadedModelIsUnloaded) {
  const std::vector<std::string> names = {"qwen3.5:2b-q4_K_M", "qwen3:4b-instruct"};  // sorted
  models(names);
  auto loaded = loadedModels();
  ASSERT_TRUE(loaded) << loaded.error().text;
  EXPECT_TRUE(loaded->empty());
  for (const auto& name : names)
    ASSERT_TRUE(ollamaGenerate(name, "hi", 8, std::chrono::seconds(10), 4096));
  loaded = loadedModels();
  ASSERT_TRUE(loaded) << loaded.error().text;
  std::sort(loaded->begin(), loaded->end());
  EXPECT_EQ(*loaded, names);

  server().control("/requests/reset", Json::object());
  auto unloaded = unloadLoadedModels();
  ASSERT_TRUE(unloaded) << unloaded.error().text;
  EXPECT_EQ(*unloaded, 2);
  Json log = server().get("/_control/requests");
  ASSERT_EQ(log.size(), 3u) << log.dump();
  EXPECT_EQ(log[0]["path"], "/api/ps");
  std::vector<std::string> unloadedNames;
  for (std::size_t i = 1; i < log.size(); ++i) {
    EXPECT_EQ(log[i]["path"], "/api/generate");
    EXPECT_EQ(log[i]["body"].size(), 2u) << log[i]["body"].dump();
    EXPECT_EQ(log[i]["body"]["keep_alive"], 0);
    unloadedNames.push_back(log[i]["body"]["model"]);
  }
  std::sort(unloadedNames.begin(), unloadedNames.end());
  EXPECT_EQ(unloadedNames, names);
  EXPECT_TRUE(server().get("/_control/state")["loaded"].empty());

  unloaded = unloadLoadedModels();
  ASSERT_TRUE(unloaded) << unloaded.error().text;
  EXPECT_EQ(*unloaded, 0);
}

TEST_F(OllamaClient, AFailedUnloadDoesNotKeepTheOthersLoaded) {
  models({"qwen3:4b-instruct", "qwen3.5:2b-q4_K_M"});
  for (const char* name : {"qwen3:4b-instruct", "qwen3.5:2b-q4_K_M"}) {
    ASSERT_TRUE(ollamaGenerate(name, "hi", 8, std::chrono::seconds(10), 4096));
  }
  // Deleted while it was loaded: the server no longer knows the name.
  server().control("/models", {{"remove", {"qwen3:4b-instruct"}}});
  auto unloaded = unloadLoadedModels();
  ASSERT_FALSE(unloaded);
  EXPECT_EQ(unloaded.error().text.rfind("unloading qwen3:4b-instruct: HTTP 404: ", 0), 0u)
      << unloaded.error().text;
  EXPECT_EQ(server().get("/_control/state")["loaded"], Json::array({"qwen3:4b-instruct"}));
}

}  // namespace
}  // namespace tarvo
