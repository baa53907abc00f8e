// What a fresh enrollment ends before it retires the data root: the node's
// own programs, found by where they were started from, and nothing else of
// the same name.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "foundation/paths.hpp"
#include "installer/fresh_enrollment.hpp"
#include "media/media_paths.hpp"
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

}  // namespace
}  // namespace tarvo
