// The installer, the setup requests it serves and the service read, save and
// recover the coordinator identity at the same time from different processes. These tests
// run real processes against one config folder: no save may be reported as
// failed because another process moved its file, no field another process
// saved may be lost, and nothing may pile up. TARVO_CLOUD_RACE_ROUNDS raises
// the rounds for the stress run (scripts/stress-cloud-store).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "coordinator/cloud_hooks.hpp"
#include "coordinator/cloud_state.hpp"
#include "foundation/paths.hpp"
#include "support/cloud_store_root.hpp"

namespace tarvo {
namespace {

namespace fs = std::filesystem;

int rounds(int fallback) {
  const char* text = std::getenv("TARVO_CLOUD_RACE_ROUNDS");
  int count = text != nullptr ? std::atoi(text) : 0;
  return count > 0 ? count : fallback;
}

cloudState identity() {
  cloudState state;
  state.NodeID = "tarvo-node-00112233445566778899aabb";
  state.Token = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  state.WalletState = "w-0";
  return state;
}

// Runs each body in a process of its own; a body's return value is that
// process's exit status (0 for success).
std::vector<int> inProcesses(const std::vector<std::function<int()>>& bodies) {
  std::vector<pid_t> children;
  for (const auto& body : bodies) {
    pid_t child = ::fork();
    if (child == 0) ::_exit(body());
    children.push_back(child);
  }
  std::vector<int> statuses;
  for (pid_t child : children) {
    int status = 0;
    ::waitpid(child, &status, 0);
    statuses.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status));
  }
  return statuses;
}

int numberAfterDash(const std::string& text) {
  return std::atoi(text.substr(text.find('-') + 1).c_str());
}

class CloudRace : public testing::CloudStoreRoot {
 protected:
  static std::vector<std::string> leftovers() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(configDir())) {
      std::string name = entry.path().filename().string();
      if (name != "cloud.json" && name != "cloud.json.backup" && name != "cloud.lock") {
        names.push_back(name);
      }
    }
    return names;
  }
};

TEST_F(CloudRace, AFirstSaveRacingAReaderIsNeverReportedAsFailed) {
  const int count = rounds(300) / 2;
  for (int round = 0; round < count; ++round) {
    fs::remove_all(configDir());
    auto statuses = inProcesses({
        [] { return saveCloud(identity()) ? 0 : 1; },
        [] {
          // Reads (and so recovers) until the identity appears; only "not
          // there yet" is an acceptable answer on the way.
          for (int i = 0; i < 200000; ++i) {
            auto read = cloudConfig();
            if (read) return read->NodeID == identity().NodeID ? 0 : 3;
            if (!is(read.error(), ErrorKind::notFound)) {
              std::fprintf(stderr, "reader: %s\n", read.error().text.c_str());
              return 2;
            }
          }
          return 4;
        },
    });
    ASSERT_EQ(statuses, (std::vector<int>{0, 0})) << "round " << round;
    ASSERT_EQ(leftovers(), std::vector<std::string>{}) << "round " << round;
  }
}

TEST_F(CloudRace, TwoSaversAndAReaderLoseNothingAndLeaveNothing) {
  ASSERT_TRUE(saveCloud(identity()));
  const int count = rounds(1000);
  const std::string node = identity().NodeID;
  auto statuses = inProcesses({
      // The service's heartbeat saving the wallet state it was told.
      [&] {
        for (int i = 1; i <= count; ++i) {
          auto saved = updateCloud(
              node, [&](cloudState& stored) { stored.WalletState = "w-" + std::to_string(i); });
          if (!saved) return 1;
        }
        return 0;
      },
      // The installer saving what a resend returned.
      [&] {
        for (int i = 1; i <= count; ++i) {
          auto saved = updateCloud(node, [&](cloudState& stored) { stored.ResendsRemaining = i; });
          if (!saved) return 1;
        }
        return 0;
      },
      // A reader that also asks for recovery: it sees every value grow.
      [&] {
        int wallet = 0;
        std::int64_t resends = 0;
        for (int i = 0; i < count * 4; ++i) {
          if (!recoverCloudConfigFromTemp()) return 2;
          if (!hasCloudConfigFile()) return 3;
          auto read = cloudConfig();
          if (!read) return 4;
          int seenWallet = numberAfterDash(read->WalletState);
          if (seenWallet < wallet || read->ResendsRemaining < resends) return 5;
          wallet = seenWallet;
          resends = read->ResendsRemaining;
        }
        return 0;
      },
  });
  ASSERT_EQ(statuses, (std::vector<int>{0, 0, 0}));
  auto final = cloudConfig();
  ASSERT_TRUE(final) << final.error().text;
  EXPECT_EQ(final->WalletState, "w-" + std::to_string(count));
  EXPECT_EQ(final->ResendsRemaining, count);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(CloudRace, AnUpdateForAnotherIdentityIsRefusedAndChangesNothing) {
  ASSERT_TRUE(saveCloud(identity()));
  auto refused = updateCloud("tarvo-node-ffffffffffffffffffffffff",
                             [](cloudState& stored) { stored.WalletState = "linked"; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "cloud identity changed during the request");
  EXPECT_EQ(cloudConfig()->WalletState, "w-0");
  EXPECT_FALSE(fs::exists(cloudFile() + ".backup"));
}

}  // namespace
}  // namespace tarvo
