#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "foundation/acl.hpp"
#include "foundation/command_runner.hpp"
#include "foundation/paths.hpp"
#include "support/fake_tools.hpp"

namespace tarvo {
namespace {

using Clock = std::chrono::steady_clock;
using CommandRunner = testing::FakeTools;

TEST_F(CommandRunner, CapturesCombinedOutputOfASuccessfulTool) {
  tool("sc.exe", "echo out; echo err >&2; exit 0");
  CommandResult result = runCmd(5, "sc.exe", {"query", "x"});
  EXPECT_FALSE(result.error);
  EXPECT_EQ(result.output, "out\nerr\n");
  EXPECT_EQ(calls(), "sc.exe query x\n");
}

TEST_F(CommandRunner, ArgumentsArriveUnsplitAndUnquoted) {
  tool("icacls.exe", "for a in \"$@\"; do echo \"[$a]\"; done");
  CommandResult result =
      runCmd(5, "icacls.exe", {"C:\\Program Files\\x y", "*S-1-5-18:(OI)(CI)F", ""});
  EXPECT_EQ(result.output, "[C:\\Program Files\\x y]\n[*S-1-5-18:(OI)(CI)F]\n[]\n");
}

TEST_F(CommandRunner, TimeoutKillsTheToolAndDiscardsItsOutput) {
  tool("takeown.exe", "echo partial; sleep 30");
  auto start = Clock::now();
  CommandResult result = runCmd(1, "takeown.exe", {});
  auto took = Clock::now() - start;
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->text, "command timeout: takeown.exe");
  EXPECT_TRUE(is(*result.error, ErrorKind::timeout));
  EXPECT_EQ(result.output, "");
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST_F(CommandRunner, AGrandchildHoldingTheOutputDoesNotHoldTheCaller) {
  tool("schtasks.exe", "(sleep 30 &) ; echo done");
  auto start = Clock::now();
  CommandResult result = runCmd(20, "schtasks.exe", {});
  EXPECT_FALSE(result.error);
  EXPECT_EQ(result.output, "done\n");
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
}

TEST_F(CommandRunner, MustCmdReportsTrimmedOutputOrTheExitStatus) {
  struct Case {
    std::string body;
    std::string expected;
  } cases[] = {
      {"printf '  Access is denied.\\r\\n\\n'; exit 5", "icacls.exe failed: Access is denied."},
      {"exit 3", "icacls.exe failed: exit status 3"},
      {"sleep 30", "icacls.exe failed: command timeout: icacls.exe"},
  };
  for (const auto& c : cases) {
    tool("icacls.exe", c.body);
    auto result = mustCmd(1, "icacls.exe", {"x"});
    ASSERT_FALSE(result) << c.body;
    EXPECT_EQ(result.error().text, c.expected);
  }
}

TEST_F(CommandRunner, MissingToolIsAnErrorNamingIt) {
  auto result = mustCmd(2, "nvidia-smi.exe", {});
  ASSERT_FALSE(result);
  EXPECT_TRUE(is(result.error(), ErrorKind::notFound));
  EXPECT_NE(result.error().text.find("nvidia-smi.exe failed: "), std::string::npos);
}

TEST_F(CommandRunner, RetryPausesHalfASecondBetweenAttemptsOnly) {
  auto counter = (root / "count").string();
  tool("icacls.exe", "n=$(cat '" + counter + "' 2>/dev/null || echo 0); n=$((n+1)); echo $n > '" +
                         counter + "'; [ $n -ge 3 ]");
  auto start = Clock::now();
  EXPECT_TRUE(mustCmdRetry(5, 5, "icacls.exe", {}));
  auto took = Clock::now() - start;
  EXPECT_EQ(slurp(root / "count"), "3\n");
  EXPECT_GE(took, std::chrono::milliseconds(1000));
  EXPECT_LT(took, std::chrono::milliseconds(2500));

  tool("takeown.exe", "echo nope; exit 1");
  start = Clock::now();
  auto failed = mustCmdRetry(2, 5, "takeown.exe", {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "takeown.exe failed: nope");
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1400));  // one pause, not two
}

TEST_F(CommandRunner, ServiceQueriesReadTheStateWord) {
  struct Case {
    std::string body;
    bool exists, running, stopped;
  } cases[] = {
      {"echo '        STATE              : 4  RUNNING'", true, true, false},
      {"echo '        STATE              : 1  STOPPED'", true, false, true},
      {"echo '        STATE              : 2  START_PENDING'", true, false, false},
      {"echo '        STATE              : 3  STOP_PENDING'", true, false, false},
      {"echo '[SC] OpenService FAILED 1060:'; exit 36", false, false, false},
      {"echo '        STATE              : 4  RUNNING'; exit 1", false, false, false},
  };
  for (const auto& c : cases) {
    tool("sc.exe", c.body);
    EXPECT_EQ(existsService("TarvoRealNodeV13"), c.exists) << c.body;
    EXPECT_EQ(serviceIsRunning("TarvoRealNodeV13"), c.running) << c.body;
    EXPECT_EQ(serviceIsStopped("TarvoRealNodeV13"), c.stopped) << c.body;
  }
}

using AclRecipes = testing::FakeTools;

TEST_F(AclRecipes, DataFoldersAreCreatedThenSecuredInOrder) {
  tool("icacls.exe", "exit 0");
  tool("takeown.exe", "exit 0");
  ASSERT_TRUE(ensureDataFolders());
  for (const auto& folder : {appRoot(), stateDir(), configDir(), modelDir()}) {
    EXPECT_TRUE(std::filesystem::is_directory(folder)) << folder;
  }
  // Local Service may read the data root, never write it, and has no entry
  // at all on the folders of secrets: the companions that run as it are
  // given write access to their own folders alone. Ownership is taken
  // through the security API, so takeown.exe is never asked.
  std::string expected =
      "icacls.exe " + appRoot() +
      " /inheritance:r /grant:r *S-1-5-18:(OI)(CI)F *S-1-5-32-544:(OI)(CI)F *S-1-5-19:(OI)(CI)RX\n";
  for (const auto& folder : {stateDir(), configDir(), modelDir()}) {
    expected += "icacls.exe " + folder + " /reset /T /C\n";
    expected += "icacls.exe " + folder +
                " /inheritance:r /grant:r *S-1-5-18:(OI)(CI)F *S-1-5-32-544:(OI)(CI)F /T\n";
  }
  EXPECT_EQ(calls(), expected);
}

TEST_F(AclRecipes, FirstFailingFolderStopsTheRest) {
  tool("icacls.exe", "case \"$1\" in *config) echo 'ERROR: denied'; exit 1;; esac");
  for (const auto& folder : {stateDir(), configDir(), modelDir()}) {
    std::filesystem::create_directories(folder);
  }
  auto result = securePerFolderACLTimeout(5, 5, 5, {stateDir(), configDir(), modelDir()});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "icacls.exe failed: ERROR: denied");
  EXPECT_EQ(calls().find(modelDir()), std::string::npos);
}

// Ownership is taken of the whole tree, links included but never followed
// (a link could lead anywhere on the machine), and a failure keeps the words
// the recipe always used.
TEST_F(AclRecipes, OwnershipIsTakenOfTheTreeWithoutFollowingLinks) {
  namespace fs = std::filesystem;
  const uid_t stranger = 65534;
  const fs::path tree = root / "tree";
  const fs::path outside = root / "outside";
  spit(tree / "sub" / "file", "x");
  spit(outside / "kept", "y");
  fs::create_directory_symlink(outside, tree / "sub" / "link");
  for (const fs::path& item :
       {tree, tree / "sub", tree / "sub" / "file", tree / "sub" / "link", outside / "kept"}) {
    ASSERT_EQ(::lchown(item.c_str(), stranger, stranger), 0) << item;
  }
  ASSERT_TRUE(takeOwnership(1, 30, tree.string()));
  struct stat st {};
  for (const fs::path& item : {tree, tree / "sub", tree / "sub" / "file", tree / "sub" / "link"}) {
    ASSERT_EQ(::lstat(item.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << item;
  }
  ASSERT_EQ(::lstat((outside / "kept").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, stranger);

  auto missing = takeOwnership(2, 30, (root / "missing").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text.starts_with("takeown.exe failed: ")) << missing.error().text;
  EXPECT_TRUE(is(missing.error(), ErrorKind::notFound));
}

TEST_F(AclRecipes, ExactFilesSkipsMissingOnes) {
  tool("icacls.exe", "exit 0");
  EXPECT_TRUE(secureExactFiles({(root / "missing-a").string(), (root / "missing-b").string()}));
  EXPECT_EQ(calls(), "");

  spit(root / "present", "x");
  EXPECT_TRUE(secureExactFiles({(root / "missing-a").string(), (root / "present").string()}));
  EXPECT_EQ(calls(), "icacls.exe " + (root / "present").string() +
                         " /grant:r *S-1-5-18:F *S-1-5-32-544:F *S-1-5-19:R\n");
}

}  // namespace
}  // namespace tarvo
