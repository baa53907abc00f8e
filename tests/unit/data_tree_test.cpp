// The Tarvo data folder before the elevated installer uses it: made and
// judged in one step, a stranger's folder never used, a held one never
// used either, and a retired root of an ordinary reinstall no reason to
// distrust the tree.
#include "installer/data_tree.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "foundation/paths.hpp"
#include "support/temp_root.hpp"

namespace tarvo {
namespace {

namespace fs = std::filesystem;

constexpr uid_t stranger = 65534;

class DataTree : public testing::TempRoot {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "owners can be given away only by root";
    TempRoot::SetUp();
    ::setenv("TARVO_COMPANION_USER", "nobody", 1);
    programData = root / "ProgramData";
    fs::create_directories(programData);
    // As %ProgramData% on Windows: anyone may add a folder of their own.
    ::chmod(programData.c_str(), 01777);
    tarvo = programData / "Tarvo";
  }
  void TearDown() override {
    if (savedMove) dataTreeMoveAside.replaceForTests(savedMove);
    if (savedHolders) dataTreeHolders.replaceForTests(savedHolders);
    if (savedAtRestart) dataTreeMoveAtRestart.replaceForTests(savedAtRestart);
    TempRoot::TearDown();
  }

  static void strangersFolder(const fs::path& folder) {
    fs::create_directories(folder);
    ::chown(folder.c_str(), stranger, stranger);
    ::chmod(folder.c_str(), 0777);
  }

  std::vector<fs::path> asideFolders() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(programData)) {
      if (entry.path().filename().string().starts_with("Tarvo.untrusted-")) {
        found.push_back(entry.path());
      }
    }
    return found;
  }

  static uid_t ownerOf(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
  }

  fs::path programData;
  fs::path tarvo;
  std::function<Status(const std::string&, const std::string&)> savedMove;
  std::function<std::vector<std::string>(const std::string&)> savedHolders;
  std::function<Status(const std::string&, const std::string&)> savedAtRestart;
};

TEST_F(DataTree, AMissingFolderIsMadePrivateAndOwnedByTheInstaller) {
  std::vector<std::string> findings;
  ASSERT_TRUE(secureTarvoDataTree(findings)) << "made afresh";
  EXPECT_TRUE(findings.empty());
  struct stat st {};
  ASSERT_EQ(::lstat(tarvo.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(DataTree, AStrangerWhoMakesTheFolderAgainAfterEachMoveStopsTheInstallationByName) {
  strangersFolder(tarvo);
  int moves = 0;
  savedMove = dataTreeMoveAside.replaceForTests(
      [&](const std::string& from, const std::string& to) -> Status {
        ++moves;
        fs::rename(from, to);
        strangersFolder(from);  // theirs again at once
        return {};
      });
  std::vector<std::string> findings;
  auto secured = secureTarvoDataTree(findings);
  ASSERT_FALSE(secured);
  EXPECT_GT(moves, 1);
  EXPECT_LT(moves, 50) << "the tries are bounded";
  EXPECT_NE(
      secured.error().text.find("Another account on this computer keeps making the folder " +
                                tarvo.string() + " (" + tarvo.string() + " is owned by nobody)"),
      std::string::npos)
      << secured.error().text;
  EXPECT_EQ(ownerOf(tarvo), stranger) << "nothing of the stranger's folder was taken over";
  EXPECT_TRUE(fs::is_empty(tarvo)) << "nothing was written into it";
}

TEST_F(DataTree, AStrangersFolderHeldOpenIsNeverUsedAndTheOwnerIsToldWhatToClose) {
  strangersFolder(tarvo);
  savedMove = dataTreeMoveAside.replaceForTests([](const std::string&, const std::string&) {
    // What Windows answers while a command prompt's current folder is inside.
    return Status(
        fail("The process cannot access the file because it is being used by another "
             "process.",
             ErrorKind::accessDenied, EBUSY));
  });
  savedHolders = dataTreeHolders.replaceForTests(
      [](const std::string&) { return std::vector<std::string>{"cmd.exe (process 4242)"}; });
  std::vector<std::pair<std::string, std::string>> atRestart;
  savedAtRestart = dataTreeMoveAtRestart.replaceForTests(
      [&](const std::string& from, const std::string& to) -> Status {
        atRestart.emplace_back(from, to);
        return {};
      });

  std::vector<std::string> findings;
  auto secured = secureTarvoDataTree(findings);
  ASSERT_FALSE(secured);
  const std::string& text = secured.error().text;
  EXPECT_NE(
      text.find("The folder " + tarvo.string() + " was made by someone else (" + tarvo.string() +
                " is owned by nobody) and cannot be used, and it cannot "
                "be moved aside while cmd.exe (process 4242) keeps it open. "
                "Close that program and start the installer again, or "
                "restart Windows: the folder is moved aside as Windows "
                "starts."),
      std::string::npos)
      << text;
  ASSERT_EQ(atRestart.size(), 1u);
  EXPECT_EQ(atRestart[0].first, tarvo.string());
  EXPECT_TRUE(atRestart[0].second.starts_with(tarvo.string() + ".untrusted-"));
  EXPECT_EQ(ownerOf(tarvo), stranger);
  EXPECT_TRUE(fs::is_empty(tarvo)) << "the held tree is not used";
}

TEST_F(DataTree, ARetiredRootWithItsCompanionsFilesIsNoReasonToMoveTheTreeAside) {
  // An earlier installation's tree, retired by a fresh enrollment while its
  // media node ran: the companions' folders hold their own files and links.
  std::vector<std::string> findings;
  ASSERT_TRUE(secureTarvoDataTree(findings));
  const fs::path live = fs::path(appRoot());
  const fs::path retired = tarvo / "RealNode-v1.3.legacy-20261201T101010.000000001Z";
  const fs::path models = live / "models" / "blobs";
  fs::create_directories(models);
  spit(models / "sha256-1", "weights");
  const fs::path scratch = retired / "media" / "companion" / "temp";
  fs::create_directories(scratch);
  for (const fs::path& folder : {tarvo, live, live / "models", models, retired, retired / "media",
                                 retired / "media" / "companion"}) {
    ::chmod(folder.c_str(), 0755);
  }
  ::chown((retired / "media" / "companion").c_str(), stranger, stranger);
  ::chown(scratch.c_str(), stranger, stranger);
  spit(scratch / "tmp1", "x");
  ::chown((scratch / "tmp1").c_str(), stranger, stranger);
  fs::create_directory_symlink("/etc", scratch / "elsewhere");
  ::lchown((scratch / "elsewhere").c_str(), stranger, stranger);

  findings.clear();
  ASSERT_TRUE(secureTarvoDataTree(findings)) << (findings.empty() ? "" : findings[0]);
  EXPECT_TRUE(findings.empty()) << findings[0];
  EXPECT_TRUE(asideFolders().empty());
  EXPECT_TRUE(fs::exists(models / "sha256-1")) << "the models stay where they are";

  // The same account's file anywhere else in the retired root is a stranger's.
  spit(retired / "media" / "planted", "x");
  ::chown((retired / "media" / "planted").c_str(), stranger, stranger);
  findings.clear();
  ASSERT_TRUE(secureTarvoDataTree(findings));
  ASSERT_EQ(findings.size(), 2u);
  EXPECT_EQ(findings[0], "data_tree_untrusted: " + (retired / "media" / "planted").string() +
                             " is owned by nobody");
  EXPECT_EQ(asideFolders().size(), 1u);
  EXPECT_EQ(ownerOf(tarvo), 0u);
}

}  // namespace
}  // namespace tarvo
