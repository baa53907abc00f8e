// The managed Ollama server: installation from a stand-in release archive
// served by the HTTPS test server, the strict extraction, and supervision.
// The port 11434 must be free: these tests start and stop servers on it.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "foundation/paths.hpp"
#include "inference/ollama_probe.hpp"
#include "inference/ollama_runtime.hpp"
#include "support/fake_tools.hpp"
#include "support/test_server.hpp"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string python() {
  static std::string path = [] {
    std::string out;
    if (FILE* pipe = ::popen("python3 -c 'import sys; print(sys.executable)'", "r")) {
      char buffer[512];
      while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
      ::pclose(pipe);
    }
    while (!out.empty() && (out.back() == '\n')) out.pop_back();
    return out;
  }();
  return path;
}

// The archives, built once per run into the test server's files folder.
const fs::path& archives() {
  static fs::path folder = [] {
    auto& server = testing::TestServer::instance();
    std::string command = "'" + python() +
                          "' '" TARVO_SOURCE_DIR "/tests/support/make_ollama_archives.py' '" +
                          server.filesDir().string() + "' '" + python() +
                          "' '" TARVO_SOURCE_DIR "/tools/sandbox/model_server.py'";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return server.filesDir();
  }();
  return folder;
}

class ManagedOllama : public testing::FakeTools {
 protected:
  void SetUp() override {
    FakeTools::SetUp();
    ASSERT_TRUE(testing::TestServer::instance().ready());
    archives();
    tool("icacls.exe", "exit 0");
    ::setenv("TMPDIR", (root / "tmp").c_str(), 1);
    fs::create_directories(root / "tmp");
    fs::create_directories(stateDir());
    folder = fs::path(managedOllamaPath()).parent_path();
    ASSERT_FALSE(ollamaReady()) << "a model server already answers on 127.0.0.1:11434";
  }
  void TearDown() override {
    stopServers();
    ::unsetenv("TMPDIR");
    FakeTools::TearDown();
  }

  static std::string url(const std::string& name) {
    return testing::TestServer::instance().https("/files/" + name);
  }
  std::string log() { return slurp(agentLogPath()); }
  std::vector<std::string> launches() {
    std::vector<std::string> lines;
    std::istringstream in(slurp(folder / "launches.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Every server the stand-in started ends with the test.
  void stopServers() {
    for (const auto& line : launches()) {
      auto at = line.rfind("pid=");
      if (at != std::string::npos) ::kill(std::atoi(line.c_str() + at + 4), SIGTERM);
    }
    for (int i = 0; i < 100 && ollamaReady(); ++i) std::this_thread::sleep_for(50ms);
  }
  template <typename Predicate>
  bool waitFor(Predicate predicate, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (predicate()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return predicate();
  }
  void install() {
    ASSERT_TRUE(ensureCLIFrom(url("good.zip")));
    ASSERT_TRUE(fs::exists(managedOllamaPath()));
  }

  fs::path folder;
};

TEST_F(ManagedOllama, InstallsFromTheReleaseArchive) {
  spit(ollamaStagingPath(), "left over from an earlier run");
  ::testing::internal::CaptureStdout();
  auto installed = ensureCLIFrom(url("good.zip"));
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(installed) << installed.error().text;
  EXPECT_EQ(slurp(folder / "readme.txt"), "new readme");
  EXPECT_EQ(slurp(folder / "lib" / "ollama" / "runner.txt"), "runner");
  EXPECT_FALSE(fs::exists(ollamaStagingPath()));
  EXPECT_NE(out.find("Downloading Ollama from official GitHub release"), std::string::npos);
  EXPECT_NE(out.find("Ollama ZIP downloaded (0 MB), SHA256: "), std::string::npos);
  EXPECT_NE(out.find("Ollama standalone CLI installed."), std::string::npos);
  EXPECT_EQ(calls(), "icacls.exe " + folder.string() +
                         " /inheritance:r /grant:r *S-1-5-18:(OI)(CI)F *S-1-5-32-544:(OI)(CI)F "
                         "*S-1-5-19:(OI)(CI)RX\n");
  // Present now: the next call neither downloads nor touches anything.
  testing::TestServer::instance();
  ASSERT_TRUE(ensureCLIFrom(url("no-such-file.zip")));
}

TEST_F(ManagedOllama, AFailedExtractionLeavesNothingThatCountsAsInstalled) {
  auto failed = ensureCLIFrom(url("exe-then-unsafe.zip"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "unsafe ZIP path");
  EXPECT_FALSE(fs::exists(managedOllamaPath()));
  EXPECT_FALSE(fs::exists(folder.string() + ".partial"));
  EXPECT_FALSE(fs::exists(ollamaStagingPath()));
  // The download was staged in a folder of its own that only its owner may
  // enter, not in a temporary folder that other programs share.
  auto staging = fs::path(ollamaStagingPath()).parent_path();
  EXPECT_EQ(fs::status(staging).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(staging.string().starts_with(installDir()));
  // So the next attempt downloads and installs again.
  install();
  EXPECT_EQ(slurp(folder / "lib" / "ollama" / "runner.txt"), "runner");
}

TEST_F(ManagedOllama, ExistingFilesAreReplacedThroughTheirScratchSibling) {
  spit(folder / "readme.txt", "old readme");
  ASSERT_TRUE(extractOllamaArchive((archives() / "good.zip").string(), folder.string()));
  EXPECT_EQ(slurp(folder / "readme.txt"), "new readme");
  EXPECT_FALSE(fs::exists(folder / "readme.txt.new"));
}

TEST_F(ManagedOllama, DownloadFailuresAreNamed) {
  struct Case {
    std::string url;
    std::string error;
  };
  auto& server = testing::TestServer::instance();
  const Case cases[] = {
      {url("missing.zip"), "Ollama download HTTP 404"},
      {server.https("/redirect-to?url=" + url("good.zip")), "cannot download Ollama: "},
      {server.https("/bytes/100"), "invalid official ZIP: "},
      {url("nested.zip"), "ollama.exe not found in vendor ZIP"},
  };
  for (const auto& c : cases) {
    auto result = ensureCLIFrom(c.url);
    ASSERT_FALSE(result) << c.url;
    EXPECT_TRUE(result.error().text.starts_with(c.error)) << result.error().text;
    EXPECT_FALSE(fs::exists(managedOllamaPath()));
  }
  EXPECT_NE(ensureCLIFrom(cases[1].url).error().text.find("unexpected redirect host"),
            std::string::npos);
}

TEST_F(ManagedOllama, UnsafeArchivesStopAtTheirFirstBadEntry) {
  const std::pair<std::string, std::string> cases[] = {
      {"unsafe-dotdot.zip", "unsafe ZIP path"},
      {"unsafe-nested-dotdot.zip", "unsafe ZIP path"},
      {"unsafe-backslash-dotdot.zip", "unsafe ZIP path"},
      {"unsafe-colon.zip", "unsafe ZIP path"},
      {"unsafe-dots.zip", "unsafe ZIP path"},
      {"unsafe-absolute.zip", "unsafe ZIP path"},
      {"symlink.zip", "unsafe ZIP symlink"},
      {"expansion.zip", "ZIP expansion exceeds safety limit"},
  };
  for (const auto& [archive, error] : cases) {
    fs::remove_all(folder);
    auto result = extractOllamaArchive((archives() / archive).string(), folder.string());
    ASSERT_FALSE(result) << archive;
    EXPECT_EQ(result.error().text, error) << archive;
    if (archive != "expansion.zip") {
      EXPECT_EQ(slurp(folder / "ok.txt"), "ok") << archive;  // earlier entries stay
    }
  }
  EXPECT_FALSE(fs::exists(root / "x"));
  EXPECT_TRUE(extractOllamaArchive((archives() / "expansion-exact.zip").string(), folder.string()));
}

TEST_F(ManagedOllama, AServerThatAlreadyAnswersIsReused) {
  install();
  spit(folder / "mode", "serve");
  startLocalOllamaIfNeeded();
  ASSERT_TRUE(waitOllama());
  fs::remove(managedOllamaPath());
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(ensureCLIFrom(url("good.zip")));
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Existing Ollama server detected. Reuse; will not reinstall."),
            std::string::npos);
  EXPECT_FALSE(fs::exists(managedOllamaPath()));
}

TEST_F(ManagedOllama, TheServiceLaunchesTheManagedServerOnceAndAgainAfterItEnds) {
  install();
  spit(folder / "mode", "exit 0");
  startLocalOllamaIfNeeded();
  startLocalOllamaIfNeeded();  // still starting: no second launch
  ASSERT_TRUE(waitFor([&] { return launches().size() == 1; }, 2s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(launches().size(), 1u);
  EXPECT_NE(launches()[0].find("serve host=127.0.0.1:11434 models=" + modelDir()),
            std::string::npos)
      << launches()[0];
  EXPECT_NE(log().find("managed_ollama_launched_loopback"), std::string::npos);

  // A clean exit is not logged; the next tick launches again.
  std::this_thread::sleep_for(1500ms);
  spit(folder / "mode", "exit 3");
  startLocalOllamaIfNeeded();
  ASSERT_TRUE(waitFor([&] { return launches().size() == 2; }, 2s));
  EXPECT_EQ(log().find("managed_ollama_stopped"), std::string::npos);
  ASSERT_TRUE(
      waitFor([&] { return log().find("managed_ollama_stopped") != std::string::npos; }, 4s));

  spit(folder / "mode", "serve");
  startLocalOllamaIfNeeded();
  ASSERT_TRUE(waitOllama());
  EXPECT_EQ(launches().size(), 3u);
  startLocalOllamaIfNeeded();  // ready: nothing to do
  EXPECT_EQ(launches().size(), 3u);
}

TEST_F(ManagedOllama, NothingIsLaunchedWithoutAManagedCopy) {
  startLocalOllamaIfNeeded();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(log().find("managed_ollama"), std::string::npos);
}

}  // namespace
}  // namespace tarvo
