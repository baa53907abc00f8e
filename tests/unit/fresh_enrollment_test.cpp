// What a fresh enrollment ends before it retires the data root: the node's
// own programs, found by where they were started from, and nothing else of
// the same name.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "foundation/paths.hpp"
#include "foundation/time_format.hpp"
#include "installer/fresh_enrollment.hpp"
#include "media/media_paths.hpp"
#include "support/fake_tools.hpp"
#include "support/temp_root.hpp"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class FreshEnrollmentStop : public testing::TempRoot {
 protected:
  void TearDown() override {
    for (pid_t pid : started) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    TempRoot::TearDown();
  }

  // A long sleep started from a copy of the sleep program at `image`.
  pid_t run(const fs::path& image) {
    fs::create_directories(image.parent_path());
    fs::copy_file("/bin/sleep", image, fs::copy_options::overwrite_existing);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execl(image.c_str(), image.c_str(), "300", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    started.push_back(pid);
    return pid;
  }

  // Whether the child still runs; reaps it once it has ended.
  static bool alive(pid_t pid) {
    for (int wait = 0; wait < 50; ++wait) {
      if (::waitpid(pid, nullptr, WNOHANG) == pid) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  std::vector<pid_t> started;
};

TEST_F(FreshEnrollmentStop, EndsOnlyProgramsStartedFromTheNodesOwnFolders) {
  const fs::path ollama = managedOllamaPath();
  struct Case {
    const char* name;
    fs::path image;
    bool ended;
  } cases[] = {
      {"the managed Ollama", ollama, true},
      {"a runner beside it", ollama.parent_path() / "lib" / "runner" / "ollama.exe", true},
      {"a program of the media tree", fs::path(mediaRoot()) / "cloudflared" / "cloudflared.exe",
       true},
      {"the owner's own Ollama", root / "Users" / "amy" / "Ollama" / "ollama.exe", false},
      {"the owner's own Python", root / "Python312" / "python.exe", false},
      {"a folder whose name only begins like the media tree",
       fs::path(mediaRoot() + "-mine") / "python.exe", false},
  };
  std::vector<pid_t> pids;
  for (const auto& c : cases) pids.push_back(run(c.image));
  std::this_thread::sleep_for(100ms);  // each has become its image

  ASSERT_TRUE(stopExistingServiceForFreshEnrollment());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(!alive(pids[i]), cases[i].ended) << cases[i].name;
  }
}

// What the owner reads when the previous installation will not move aside:
// a data root that a window keeps open until Explorer is restarted, one that
// stays locked, a service that will not stop, and an identity archive that
// fails half-way and is put back.
class FreshEnrollmentFailures : public testing::FakeTools {
 protected:
  void SetUp() override {
    FakeTools::SetUp();
    tool("taskkill.exe", "exit 0");
    tool("explorer.exe", "exit 0");
    saved = retireRename.replaceForTests(
        [this](const std::string& from, const std::string& to) -> Status {
          attempts.push_back(std::chrono::steady_clock::now());
          // Explorer lets go once it has been restarted.
          if (lockedUntilExplorer && calls().find("\nexplorer.exe") != std::string::npos) {
            std::filesystem::rename(from, to);
            return {};
          }
          return fail(
              "The process cannot access the file because it is being used by another "
              "process.");
        });
  }
  void TearDown() override {
    retireRename.replaceForTests(saved);
    FakeTools::TearDown();
  }

  std::function<Status(const std::string&, const std::string&)> saved;
  std::vector<std::chrono::steady_clock::time_point> attempts;
  bool lockedUntilExplorer = true;
};

TEST_F(FreshEnrollmentFailures, ADataRootThatWillNotMoveAside) {
  struct Case {
    const char* name;
    bool freedByExplorer;
    std::size_t attempts;
    std::string error;  // empty: retired
  } cases[] = {
      {"held by a window until Explorer restarts", true, 11, ""},
      {"held throughout", false, 20,
       "could not retire the previous Tarvo data folder before a clean reinstall: The process "
       "cannot access the file because it is being used by another process."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(root / "calls.log");
    attempts.clear();
    lockedUntilExplorer = c.freedByExplorer;
    spit(fs::path(appRoot()) / "config" / "cloud.json", "{}");
    auto retired = retireOldDataFolder();
    ASSERT_EQ(attempts.size(), c.attempts);
    // Ten tries half a second apart before Explorer is restarted: about five
    // seconds, not the platform's own wait for a held file on each try.
    for (std::size_t i = 1; i < 10; ++i) {
      auto gap = attempts[i] - attempts[i - 1];
      EXPECT_GE(gap, 450ms) << i;
      EXPECT_LT(gap, 1500ms) << i;
    }
    EXPECT_GE(attempts[10] - attempts[9], 2000ms);  // Explorer's restart and its settling
    EXPECT_EQ(calls(), "taskkill.exe /F /IM explorer.exe\nexplorer.exe \n");
    if (c.error.empty()) {
      ASSERT_TRUE(retired) << retired.error().text;
      EXPECT_TRUE(retired->starts_with(appRoot() + ".legacy-")) << *retired;
      EXPECT_TRUE(fs::exists(fs::path(*retired) / "config" / "cloud.json"));
      EXPECT_FALSE(fs::exists(appRoot()));
    } else {
      ASSERT_FALSE(retired);
      EXPECT_EQ(retired.error().text, c.error);
      EXPECT_TRUE(fs::exists(fs::path(appRoot()) / "config" / "cloud.json"));
    }
  }
  // Nothing to retire: nothing is tried.
  fs::remove_all(appRoot());
  attempts.clear();
  auto none = retireOldDataFolder();
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");
  EXPECT_TRUE(attempts.empty());
}

TEST_F(FreshEnrollmentFailures, AServiceThatWillNotStopStopsTheInstallation) {
  // Registered and running whatever it is told.
  tool("sc.exe", "echo '        STATE              : 4  RUNNING'");
  auto stopped = stopExistingServiceForFreshEnrollment();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text,
            "could not stop the existing Node service before creating a fresh identity");
  EXPECT_NE(calls().find("sc.exe stop TarvoRealNodeV13"), std::string::npos) << calls();
}

TEST_F(FreshEnrollmentFailures, AnArchiveThatFailsHalfWayPutsTheIdentityBack) {
  const fs::path config = configDir();
  spit(config / "cloud.json", "identity");
  spit(config / "cloud.json.backup", "backup");
  // The state folder cannot be looked into (a link to itself), so the
  // archive fails at the install identity, after the two files before it
  // have moved.
  fs::create_directories(appRoot());
  fs::create_directory_symlink("state", stateDir());
  auto archived = archiveFreshEnrollmentState();
  ASSERT_FALSE(archived);
  EXPECT_NE(archived.error().text.find("identity.json"), std::string::npos)
      << archived.error().text;
  EXPECT_EQ(slurp(config / "cloud.json"), "identity");
  EXPECT_EQ(slurp(config / "cloud.json.backup"), "backup");
}

}  // namespace
}  // namespace tarvo
