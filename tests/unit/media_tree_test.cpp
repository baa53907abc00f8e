#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "media/media_paths.hpp"
#include "media/media_tree.hpp"
#include "support/fake_tools.hpp"

namespace tarvo {
namespace {

namespace fs = std::filesystem;

class MediaTreeReset : public testing::FakeTools {};

// The reset runs as SYSTEM, and icacls /T goes wherever a link leads: a
// companion that made a folder of its output a link to config must not get
// config's rights reset to what the media tree inherits.
TEST_F(MediaTreeReset, NothingACompanionCanWriteIsResetAndNoLinkIsFollowed) {
  tool("icacls.exe", "exit 0");
  tool("takeown.exe", "exit 0");
  const fs::path comfy = comfyDir();
  for (const auto& folder : mediaCompanionFolders()) fs::create_directories(folder);
  fs::create_directories(comfy / "comfy");
  spit(comfy / "main.py", "print(1)\n");
  fs::create_directories(fs::path(comfyVenvDir()) / "lib");
  fs::create_directories(fs::path(mediaWorkerDir()));
  spit(mediaWorkerScriptPath(), "print(1)\n");
  fs::create_directories(root / "config");
  fs::create_directory_symlink(root / "config", comfy / "output" / "escape");
  fs::create_directory_symlink(root / "config", fs::path(mediaRoot()) / "planted");

  TreeReset reset = resetMediaTreeInheritance(10);
  ASSERT_TRUE(reset.outcome) << reset.outcome.error().text;
  const std::string log = calls();
  auto reset_of = [](const fs::path& path, bool below) {
    return "icacls.exe " + path.string() + " /reset" + (below ? " /T" : "") + " /C /Q\n";
  };
  // Folders that hold a companion folder alone; the rest with what is below.
  {
    EXPECT_NE(log.find(reset_of(mediaRoot(), false)), std::string::npos) << log;
    EXPECT_NE(log.find(reset_of(comfy, false)), std::string::npos) << log;
    EXPECT_NE(log.find(reset_of(mediaWorkerDir(), false)), std::string::npos) << log;
    EXPECT_NE(log.find(reset_of(comfyVenvDir(), true)), std::string::npos) << log;
    EXPECT_NE(log.find(reset_of(comfy / "comfy", true)), std::string::npos) << log;
    EXPECT_NE(log.find(reset_of(comfy / "main.py", false)), std::string::npos) << log;
    EXPECT_NE(log.find(reset_of(mediaWorkerScriptPath(), false)), std::string::npos) << log;
  }
  for (const auto& folder : mediaCompanionFolders()) {
    EXPECT_EQ(log.find(" " + folder), std::string::npos) << folder << "\n" << log;
  }
  EXPECT_EQ(log.find("planted"), std::string::npos) << log;
  EXPECT_EQ(log.find("config"), std::string::npos) << log;
}

// Ownership is taken only when icacls fails on the target. Of a folder that
// holds companion folders (the media root here) it is taken alone: a walk
// with the take-ownership and restore rights would enter the companions'
// folders, where anything can become a junction. A target that holds no
// companion folder (the venv) is still taken with what is below it.
TEST_F(MediaTreeReset, TheOwnershipFallbackNeverChangesAnythingInACompanionFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  constexpr uid_t someone = 4242;
  const fs::path comfy = comfyDir();
  const fs::path venv = comfyVenvDir();
  std::vector<fs::path> companionItems;
  for (const auto& folder : mediaCompanionFolders()) {
    fs::create_directories(fs::path(folder) / "made");
    spit(fs::path(folder) / "made" / "result.png", "png");
    for (const auto& item :
         {fs::path(folder), fs::path(folder) / "made", fs::path(folder) / "made" / "result.png"}) {
      companionItems.push_back(item);
    }
  }
  spit(comfy / "main.py", "print(1)\n");
  spit(venv / "lib" / "site.py", "print(1)\n");
  auto ownerOf = [](const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
  };
  const struct {
    const char* name;
    fs::path refused;                   // icacls fails once on this target
    std::vector<fs::path> takenByRoot;  // owned by root afterwards
    std::vector<fs::path> kept;         // besides the companions' items
  } cases[] = {
      {"a folder that holds companion folders",
       fs::path(mediaRoot()),
       {fs::path(mediaRoot())},
       {comfy, comfy / "main.py", venv, venv / "lib" / "site.py"}},
      {"a folder that holds none",
       venv,
       {venv, venv / "lib", venv / "lib" / "site.py"},
       {fs::path(mediaRoot()), comfy, comfy / "main.py"}},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    for (const auto& entry : fs::recursive_directory_iterator(mediaRoot())) {
      ASSERT_EQ(::lchown(entry.path().c_str(), someone, someone), 0) << entry.path();
    }
    ASSERT_EQ(::lchown(mediaRoot().c_str(), someone, someone), 0);
    fs::remove(root / "refused-once");
    tool("icacls.exe", "if [ \"$1\" = '" + each.refused.string() + "' ] && [ ! -e '" +
                           (root / "refused-once").string() + "' ]; then touch '" +
                           (root / "refused-once").string() + "'; exit 5; fi; exit 0");
    TreeReset reset = resetMediaTreeInheritance(10);
    ASSERT_TRUE(reset.outcome) << reset.outcome.error().text;
    ASSERT_TRUE(fs::exists(root / "refused-once")) << calls();
    for (const auto& item : each.takenByRoot) EXPECT_EQ(ownerOf(item), 0U) << item;
    for (const auto& item : each.kept) EXPECT_EQ(ownerOf(item), someone) << item;
    for (const auto& item : companionItems) EXPECT_EQ(ownerOf(item), someone) << item;
  }
}

}  // namespace
}  // namespace tarvo
