// The coordinator identity store ("cloud.json") in one process.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "coordinator/cloud.hpp"
#include "coordinator/cloud_hooks.hpp"
#include "coordinator/cloud_state.hpp"
#include "foundation/paths.hpp"
#include "support/fake_tools.hpp"

namespace tarvo {
namespace {

namespace fs = std::filesystem;

cloudState identity() {
  cloudState state;
  state.NodeID = "tarvo-node-0123456789abcdef01234567";
  state.Token = std::string(64, 'a');
  state.OwnerEmail = "owner@example.com";
  state.MaskedEmail = "o***@example.com";
  state.ResendsRemaining = 3;
  state.ExpiresMinutes = 15;
  return state;
}

TEST(CloudStateValidation, ChecksOnlyTheNodeIdPrefixAndLengths) {
  struct Case {
    std::string nodeID;
    std::size_t tokenLength;
    bool valid;
  };
  const Case cases[] = {
      {"tarvo-node-", 48, true},         {"tarvo-node", 48, false},   {"tarvo-node-x", 47, false},
      {"tarvo-node-x", 48, true},        {"other-node-x", 64, false}, {"TARVO-NODE-x", 64, false},
      {"tarvo-node-not-hex!", 64, true},
  };
  for (const auto& c : cases) {
    cloudState state;
    state.NodeID = c.nodeID;
    state.Token = std::string(c.tokenLength, 'z');
    auto result = validateCloudState(&state);
    EXPECT_EQ(result.has_value(), c.valid) << c.nodeID << " / " << c.tokenLength;
    if (!result) {
      EXPECT_EQ(result.error().text, "invalid cloud configuration");
    }
  }
  EXPECT_EQ(validateCloudState(nullptr).error().text, "invalid cloud configuration");
}

TEST(CloudStateFile, WritesEveryKeyInOrderWithoutTrailingNewline) {
  cloudState state = identity();
  state.Token = "t";
  EXPECT_EQ(serializeCloudState(state),
            "{\n"
            "  \"node_id\": \"tarvo-node-0123456789abcdef01234567\",\n"
            "  \"token\": \"t\",\n"
            "  \"approved\": false,\n"
            "  \"wallet_state\": \"\",\n"
            "  \"owner_email\": \"owner@example.com\",\n"
            "  \"masked_email\": \"o***@example.com\",\n"
            "  \"resends_remaining\": 3,\n"
            "  \"expires_minutes\": 15\n"
            "}");
}

TEST(CloudStateFile, ReadsLenientlyButNeverQuotesTheBytes) {
  auto read = parseCloudState(R"({"NODE_ID": "tarvo-node-x", "token": "secret", "extra": 1})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->NodeID, "tarvo-node-x");
  EXPECT_EQ(read->Token, "secret");
  EXPECT_FALSE(read->Approved);
  EXPECT_EQ(read->ExpiresMinutes, 0);

  for (std::string bad : {R"({"token": "secret-token-value", "approved": "yes"})",
                          R"({"token": "secret-token-value",)", R"(["secret-token-value"])"}) {
    auto result = parseCloudState(bad);
    ASSERT_FALSE(result) << bad;
    EXPECT_EQ(result.error().text.find("secret"), std::string::npos) << result.error().text;
  }
}

TEST(CloudRuntime, JobsNeverOutliveEnrollment) {
  setCloudRuntime(false, true);
  EXPECT_EQ(cloudRuntimeStatus(), std::make_pair(false, false));
  setCloudRuntime(true, true);
  EXPECT_EQ(cloudRuntimeStatus(), std::make_pair(true, true));
  setCloudRuntime(false, false);
}

// The identity store with the permission hook recording its calls in place of
// icacls, so that every test also sees which files were locked down.
class CloudStore : public testing::TempRoot {
 protected:
  void SetUp() override {
    TempRoot::SetUp();
    savedACL = cloudACL.replaceForTests([this](const std::string& path, bool directory) -> Status {
      aclCalls.push_back(fs::path(path).filename().string() + (directory ? "/" : ""));
      return {};
    });
    live = cloudFile();
    fs::create_directories(stateDir());  // the agent log's folder, as in a service
  }
  void TearDown() override {
    cloudACL.replaceForTests(savedACL);
    TempRoot::TearDown();
  }

  std::vector<std::string> configFiles() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(fs::path(live).parent_path())) {
      // The lock file that serialises saves across processes holds nothing.
      if (entry.path().filename() == "cloud.lock") continue;
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string agentLog() const { return slurp(agentLogPath()); }

  decltype(cloudACL)::Function savedACL;
  std::vector<std::string> aclCalls;
  std::string live;
};

TEST_F(CloudStore, AMissingIdentityIsTheNotFoundError) {
  EXPECT_FALSE(hasCloudConfigFile());
  auto read = cloudConfig();
  ASSERT_FALSE(read);
  EXPECT_TRUE(is(read.error(), ErrorKind::notFound));
  EXPECT_EQ(cloudConfigErrorCode(read.error()), "not_found");
  EXPECT_FALSE(cloudConfigured());
  EXPECT_EQ(nodeWalletStatus(), "not_linked");
}

TEST_F(CloudStore, FirstSaveWritesNoBackupAndLocksTheFilesDown) {
  ASSERT_TRUE(saveCloud(identity()));
  EXPECT_EQ(slurp(live), serializeCloudState(identity()));
  EXPECT_EQ(configFiles(), std::vector<std::string>{"cloud.json"});
  EXPECT_EQ(aclCalls, (std::vector<std::string>{"cloud.json.new", "cloud.json"}));
  EXPECT_EQ(fs::status(live).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(fs::path(live).parent_path()).permissions() & fs::perms::all,
            fs::perms::owner_all);
  auto read = cloudConfig();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->Token, identity().Token);
  EXPECT_EQ(nodeWalletStatus(), "awaiting_owner_approval");
}

TEST_F(CloudStore, ASecondSaveKeepsThePreviousBytesAsBackup) {
  ASSERT_TRUE(saveCloud(identity()));
  std::string first = slurp(live);
  cloudState next = identity();
  next.Approved = true;
  next.WalletState = "linked";
  aclCalls.clear();
  ASSERT_TRUE(saveCloud(next));
  EXPECT_EQ(slurp(live + ".backup"), first);
  EXPECT_EQ(slurp(live), serializeCloudState(next));
  EXPECT_EQ(configFiles(), (std::vector<std::string>{"cloud.json", "cloud.json.backup"}));
  ASSERT_EQ(aclCalls.size(), 4u);
  EXPECT_TRUE(aclCalls[1].starts_with("cloud.json.backup.new-")) << aclCalls[1];
  EXPECT_EQ(aclCalls[2], "cloud.json.backup");
  EXPECT_EQ(nodeWalletStatus(), "linked");
}

TEST_F(CloudStore, RefusesToReplaceTheIdentityAndWritesNothing) {
  ASSERT_TRUE(saveCloud(identity()));
  std::string before = slurp(live);
  cloudState other = identity();
  other.Token.back() = 'b';
  cloudState otherNode = identity();
  otherNode.NodeID += "9";
  for (const cloudState& replacement : {other, otherNode}) {
    auto saved = saveCloud(replacement);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().text, "cloud identity replacement refused");
    EXPECT_EQ(saved.error().text.find(identity().Token), std::string::npos);
  }
  EXPECT_EQ(slurp(live), before);
  EXPECT_EQ(configFiles(), std::vector<std::string>{"cloud.json"});
}

TEST_F(CloudStore, RefusesToBackUpADamagedIdentity) {
  spit(live, R"({"node_id": "tarvo-node-x", "token": "short"})");
  auto saved = saveCloud(identity());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text, "existing cloud configuration cannot be backed up safely");
  EXPECT_EQ(configFiles(), std::vector<std::string>{"cloud.json"});
  EXPECT_EQ(cloudConfig().error().text, "invalid cloud configuration");
  EXPECT_EQ(cloudConfigErrorCode(cloudConfig().error()), "invalid_or_unreadable");
  EXPECT_EQ(nodeWalletStatus(), "not_linked");
}

TEST_F(CloudStore, AnEmptyLiveFileCountsAsAbsent) {
  spit(live, "");
  cloudState replacement = identity();
  replacement.NodeID = "tarvo-node-ffffffffffffffffffffffff";
  ASSERT_TRUE(saveCloud(replacement));
  EXPECT_EQ(configFiles(), std::vector<std::string>{"cloud.json"});
  EXPECT_EQ(cloudConfig()->NodeID, replacement.NodeID);
}

TEST_F(CloudStore, AnInvalidRecordIsNeverSaved) {
  cloudState bad = identity();
  bad.Token.resize(47);
  EXPECT_EQ(saveCloud(bad).error().text, "invalid cloud configuration");
  EXPECT_FALSE(fs::exists(fs::path(live).parent_path()));
}

TEST_F(CloudStore, ALeftoverScratchFileIsRecoveredByTheFirstRead) {
  spit(live + ".new", serializeCloudState(identity()));
  EXPECT_TRUE(hasCloudConfigFile());
  auto read = cloudConfig();
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(read->NodeID, identity().NodeID);
  EXPECT_EQ(configFiles(), std::vector<std::string>{"cloud.json"});
  EXPECT_EQ(aclCalls, std::vector<std::string>{"cloud.json.new"});
  EXPECT_NE(agentLog().find("cloud_config_recovered_from_stale_temp"), std::string::npos);
}

TEST_F(CloudStore, AScratchFileInAFolderOthersMayWriteIsNeverPromoted) {
  // Another account could have planted it there with an identity of its own.
  spit(live + ".new", serializeCloudState(identity()));
  fs::permissions(fs::path(live).parent_path(), fs::perms::all, fs::perm_options::replace);
  auto read = cloudConfig();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text, "stale cloud temporary file lies in a folder that others may write");
  EXPECT_FALSE(saveCloud(identity()));
  EXPECT_EQ(configFiles(), std::vector<std::string>{"cloud.json.new"});
  EXPECT_NE(agentLog().find("cloud_stale_temp_untrusted"), std::string::npos);
  // Once the folder is private again, the same file is recovered.
  fs::permissions(fs::path(live).parent_path(), fs::perms::owner_all, fs::perm_options::replace);
  EXPECT_TRUE(cloudConfig());
}

TEST_F(CloudStore, ASaveRecoversTheScratchFileBeforeComparingIdentities) {
  spit(live + ".new", serializeCloudState(identity()));
  cloudState other = identity();
  other.Token.back() = 'b';
  EXPECT_EQ(saveCloud(other).error().text, "cloud identity replacement refused");
  EXPECT_EQ(slurp(live), serializeCloudState(identity()));
}

TEST_F(CloudStore, AnInvalidLeftoverScratchFileBlocksReadsAndSaves) {
  spit(live + ".new", "{\"node_id\": \"tarvo-node-x\"");
  EXPECT_TRUE(hasCloudConfigFile());
  EXPECT_EQ(cloudConfig().error().text, "stale cloud temporary file is invalid");
  EXPECT_EQ(saveCloud(identity()).error().text, "stale cloud temporary file is invalid");
  EXPECT_EQ(configFiles(), std::vector<std::string>{"cloud.json.new"});
}

TEST_F(CloudStore, AnOldScratchBesideTheLiveFileIsSetAside) {
  ASSERT_TRUE(saveCloud(identity()));
  spit(live + ".new", "half a wri");
  EXPECT_EQ(cloudConfig()->NodeID, identity().NodeID);  // readers ignore it
  ASSERT_TRUE(saveCloud(identity()));
  auto files = configFiles();
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0], "cloud.json");
  EXPECT_EQ(files[1], "cloud.json.backup");
  EXPECT_TRUE(files[2].starts_with("cloud.json.new.stale-")) << files[2];
  EXPECT_EQ(slurp(fs::path(live).parent_path() / files[2]), "half a wri");
  EXPECT_NE(agentLog().find("cloud_stale_temp_archived"), std::string::npos);
}

TEST_F(CloudStore, TheReadBackCatchesADifferentFile) {
  std::string path = (root / "check.json").string();
  spit(path, serializeCloudState(identity()));
  EXPECT_TRUE(verifyCloudFile(path, serializeCloudState(identity())));
  cloudState other = identity();
  other.Approved = true;
  EXPECT_EQ(verifyCloudFile(path, serializeCloudState(other)).error().text,
            "cloud file verification failed");
  spit(path, "{}");
  EXPECT_EQ(verifyCloudFile(path, "{}").error().text, "invalid cloud configuration");
  EXPECT_TRUE(is(writeCloudTemp(path, "{}").error(), ErrorKind::alreadyExists));
}

TEST(CloudRandom, GivesTwoLowerHexDigitsPerByte) {
  auto a = randomHex(12);
  auto b = randomHex(12);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 24u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
}

class CloudACLRecipe : public testing::FakeTools {};

TEST_F(CloudACLRecipe, GrantsSystemAdministratorsAndTheServiceOnly) {
  tool("icacls.exe", "exit 0");
  ASSERT_TRUE(secureCloudACL("/x/cloud.json", false));
  ASSERT_TRUE(ensureCloudConfigDirectoryACL());
  std::string expected =
      "icacls.exe /x/cloud.json /inheritance:r /grant:r *S-1-5-18:F *S-1-5-32-544:F "
      "NT SERVICE\\TarvoRealNodeV13:M\n"
      "icacls.exe " +
      configDir() +
      " /inheritance:r /grant:r *S-1-5-18:F *S-1-5-32-544:F "
      "NT SERVICE\\TarvoRealNodeV13:(OI)(CI)M\n";
  EXPECT_EQ(calls(), expected);
  EXPECT_TRUE(fs::is_directory(configDir()));

  tool("icacls.exe", "echo Access is denied.; exit 5");
  auto failed = secureCloudACL("/x/cloud.json", false);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().text.find("icacls.exe failed: Access is denied."), std::string::npos)
      << failed.error().text;
}

}  // namespace
}  // namespace tarvo
