#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/trust.hpp"
#include "support/temp_root.hpp"

namespace tarvo {
namespace {

namespace fs = std::filesystem;

class TrustTree : public testing::TempRoot {
 protected:
  void SetUp() override {
    TempRoot::SetUp();
    tree = root / "tree";
    companion = tree / "media" / "output";
    fs::create_directories(companion);
    fs::create_directories(tree / "state");
    // Somewhere any user may write, as a stranger's folder would be.
    open = root / "open";
    fs::create_directories(open);
    fs::permissions(open, fs::perms::all);
  }

  Status check() { return platform::checkPrivateTree(tree.string(), {companion.string()}); }

  fs::path tree, companion, open;
};

// A link anywhere in the tree puts part of it where the walk does not look;
// the POSIX stand-in lets be only what Python's venv makes: a link of a
// trusted account to a trusted place. Below a companion folder a link is
// the companion's own doing, and nothing follows it.
TEST_F(TrustTree, ALinkIsLetBeOnlyWhereNothingFollowsItOrWhereItLeadsIsTrusted) {
  struct Case {
    const char* what;
    fs::path link;
    fs::path target;
    std::string refusal;  // empty: the tree passes
  };
  const std::vector<Case> cases = {
      {"a link to a folder anyone may write", tree / "state" / "requests", open,
       (tree / "state" / "requests").string() + " is a link, and " + open.string() +
           " is writable by every user"},
      {"a link that leads nowhere", tree / "state" / "gone", root / "missing",
       (tree / "state" / "gone").string() + " is a link that leads nowhere"},
      {"a venv's link to the system's interpreter folder", tree / "media" / "python", "/usr/bin",
       ""},
      {"a link a companion made in its own folder", companion / "escape", tree / "state", ""},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.what);
    fs::create_directory_symlink(item.target, item.link);
    Status got = check();
    if (item.refusal.empty()) {
      EXPECT_TRUE(got) << got.error().text;
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(is(got.error(), ErrorKind::accessDenied));
      EXPECT_EQ(got.error().text, item.refusal);
    }
    fs::remove(item.link);
  }
}

TEST_F(TrustTree, ACompanionFolderThatIsItselfALinkFailsTheTree) {
  fs::remove(companion);
  fs::create_directory_symlink(open, companion);
  Status got = check();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().text.starts_with(companion.string() + " is a link")) << got.error().text;
}

// A companion may delete the folder it was given (it holds the right to
// delete it) and put a link in its place. The grant acts on neither the
// link nor where it leads: the link is set aside under its own name and a
// plain folder takes the name, so that the tree passes again and the
// companion starts in a folder of the system's.
TEST_F(TrustTree, ACompanionFolderSwappedForALinkIsMadeAfreshNotGrantedOn) {
  // A scratch folder inside the companion's own, which it may remove and
  // make again.
  const fs::path scratch = companion / "temp";
  const fs::path target = open / "theirs";
  fs::create_directories(target);
  const auto before = fs::status(target).permissions();
  fs::create_directory_symlink(target, scratch);

  ASSERT_TRUE(platform::grantCompanionWrite(scratch.string()));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(scratch)));
  EXPECT_TRUE(check());
  EXPECT_EQ(fs::status(target).permissions(), before) << "where the link led is left alone";
  std::vector<fs::path> discarded;
  for (const auto& entry : fs::directory_iterator(companion)) {
    if (entry.path().filename().string().starts_with("temp.discarded-")) {
      discarded.push_back(entry.path());
    }
  }
  ASSERT_EQ(discarded.size(), 1u);
  EXPECT_TRUE(fs::is_symlink(discarded[0]));

  // A missing folder is made by the grant itself.
  fs::remove_all(scratch);
  ASSERT_TRUE(platform::grantCompanionWrite(scratch.string()));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(scratch)));
}

// ProgramData lets every user add folders of their own beside the data
// tree; that does not make the tree untrusted, while a program's own folder
// must let nobody add anything beside it.
TEST_F(TrustTree, TheFolderAboveATreeMayLetOthersAddEntriesButNotRemoveThem) {
  const fs::path above = root / "ProgramData";
  const fs::path data = above / "Tarvo";
  const fs::path program = data / "tool";
  fs::create_directories(data);
  fs::permissions(data, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  spit(program, "#!/bin/sh\n");

  fs::permissions(above, fs::perms::all | fs::perms::sticky_bit);
  EXPECT_TRUE(platform::checkTrustedFolder(data.string()));
  Status beside = platform::checkTrustedPath((above / "tool").string());
  EXPECT_FALSE(beside);  // missing, but the folder is refused first
  spit(above / "tool", "#!/bin/sh\n");
  beside = platform::checkTrustedPath((above / "tool").string());
  ASSERT_FALSE(beside);
  EXPECT_EQ(beside.error().text, above.string() + " is writable by every user");
  EXPECT_TRUE(platform::checkTrustedPath(program.string()));

  fs::permissions(above, fs::perms::all);  // others may remove what is there
  Status swapped = platform::checkTrustedFolder(data.string());
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().text, above.string() + " is writable by every user");
}

}  // namespace
}  // namespace tarvo
