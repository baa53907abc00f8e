// Kills a process that saves the coordinator identity in a loop at random moments and
// checks after every kill that the identity reads back unchanged and that the
// scratch files follow their rules. TARVO_CLOUD_CRASH_KILLS raises the number
// of kills for the stress run (scripts/stress-cloud-store).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "coordinator/cloud_hooks.hpp"
#include "coordinator/cloud_state.hpp"
#include "foundation/paths.hpp"
#include "support/cloud_store_root.hpp"

namespace tarvo {
namespace {

namespace fs = std::filesystem;

cloudState identity(int generation) {
  cloudState state;
  state.NodeID = "tarvo-node-00112233445566778899aabb";
  state.Token = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  state.Approved = generation > 0;
  state.WalletState = "pending_wallet-" + std::to_string(generation);
  state.ResendsRemaining = generation;
  return state;
}

int killCount() {
  const char* text = std::getenv("TARVO_CLOUD_CRASH_KILLS");
  int count = text != nullptr ? std::atoi(text) : 0;
  return count > 0 ? count : 200;
}

class CloudCrash : public testing::CloudStoreRoot {
 protected:
  // A file left by an interrupted step is either not yet written or a whole
  // record of this very identity.
  static void expectEmptyOrSameIdentity(const fs::path& path) {
    std::string bytes = slurp(path);
    if (bytes.empty()) return;
    auto state = parseCloudState(bytes);
    ASSERT_TRUE(state) << path << ": " << bytes;
    EXPECT_TRUE(validateCloudState(&*state)) << path;
    EXPECT_EQ(state->NodeID, identity(0).NodeID) << path;
    EXPECT_EQ(state->Token, identity(0).Token) << path;
  }
};

TEST_F(CloudCrash, TheIdentitySurvivesKillsAtAnyMoment) {
  ASSERT_TRUE(saveCloud(identity(0)));
  const fs::path folder = fs::path(cloudFile()).parent_path();
  const fs::path scratch = cloudFile() + ".new";
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> delayMicros(0, 4000);

  int generation = 1;
  bool scratchLeft = false;
  std::string scratchBytes;
  int staleBefore = 0;
  int kills = killCount();
  int interrupted = 0;
  for (int round = 0; round < kills; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int g = generation;; ++g) {
        if (!saveCloud(identity(g))) ::_exit(3);
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delayMicros(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saving process failed on round " << round
                                     << " with exit status " << WEXITSTATUS(status);
    generation += 1000000;

    auto read = cloudConfig();
    ASSERT_TRUE(read) << "round " << round << ": " << read.error().text;
    ASSERT_EQ(read->NodeID, identity(0).NodeID);
    ASSERT_EQ(read->Token, identity(0).Token);

    int stale = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
      std::string name = entry.path().filename().string();
      if (name == "cloud.json" || name == "cloud.lock") continue;
      ASSERT_TRUE(name == "cloud.json.new" || name == "cloud.json.backup" ||
                  name.starts_with("cloud.json.new.stale-") ||
                  name.starts_with("cloud.json.backup.new-"))
          << name;
      if (name.starts_with("cloud.json.new.stale-")) ++stale;
      expectEmptyOrSameIdentity(entry.path());
    }
    // A scratch file left by the previous kill was set aside by this round's
    // first save, unless the kill came before that save got so far.
    if (scratchLeft && stale == staleBefore) {
      ASSERT_TRUE(fs::exists(scratch)) << "round " << round;
      ASSERT_EQ(slurp(scratch), scratchBytes) << "round " << round;
    }
    ASSERT_GE(stale, staleBefore);
    staleBefore = stale;
    scratchLeft = fs::exists(scratch);
    interrupted += scratchLeft ? 1 : 0;
    scratchBytes = scratchLeft ? slurp(scratch) : "";
  }

  RecordProperty("kills_that_left_a_scratch_file", interrupted);

  // A save after the last kill leaves no scratch file behind.
  ASSERT_TRUE(saveCloud(identity(7)));
  EXPECT_FALSE(fs::exists(scratch));
  EXPECT_EQ(cloudConfig()->WalletState, identity(7).WalletState);
}

}  // namespace
}  // namespace tarvo
