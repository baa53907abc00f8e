#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "foundation/files.hpp"
#include "platform/file.hpp"
#include "support/temp_root.hpp"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using PrivateFiles = testing::TempRoot;

unsigned modeOf(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST_F(PrivateFiles, ReadingKeepsTheCapAndTellsMissingFromPresent) {
  spit(root / "ten.txt", "0123456789");
  spit(root / "empty.txt", "");
  struct Case {
    std::string name;
    std::size_t cap;
    std::string content;  // when the read succeeds
    std::string error;    // when it fails
  };
  const Case cases[] = {
      {"ten.txt", 4, "0123", ""},
      {"ten.txt", 10, "0123456789", ""},
      {"ten.txt", 1 << 20, "0123456789", ""},
      {"empty.txt", 100, "", ""},
      {"missing.txt", 100, "", "no such file"},
      {"ten.txt/below", 100, "", "no such file"},  // a path through a file
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " cap " + std::to_string(c.cap));
    std::string path = (root / c.name).string();
    auto read = readFileCapped(path, c.cap);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error().text;
      EXPECT_EQ(*read, c.content);
      continue;
    }
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().text, "open " + path + ": " + c.error);
    EXPECT_TRUE(is(read.error(), ErrorKind::notFound));
  }
}

TEST_F(PrivateFiles, FoldersMadeAreOwnerOnlyAndExistingOnesKeepTheirMode) {
  fs::path parent = root / "ProgramData";
  fs::create_directories(parent);
  fs::permissions(parent, fs::perms(0755), fs::perm_options::replace);
  fs::path deepest = parent / "Tarvo" / "RealNode-v1.3" / "config";

  for (mode_t mask : {mode_t{022}, mode_t{0277}}) {  // the second takes owner bits away
    SCOPED_TRACE("umask " + std::to_string(mask));
    fs::remove_all(parent / "Tarvo");
    mode_t saved = ::umask(mask);
    auto made = createPrivateFolders(deepest.string());
    ::umask(saved);
    ASSERT_TRUE(made) << made.error().text;
    for (const fs::path& folder : {parent / "Tarvo", parent / "Tarvo" / "RealNode-v1.3", deepest}) {
      EXPECT_EQ(modeOf(folder), 0700u) << folder;
    }
    EXPECT_EQ(modeOf(parent), 0755u);
    ASSERT_TRUE(createPrivateFolders(deepest.string())) << "an existing tree is no failure";
  }
}

TEST_F(PrivateFiles, FolderBelowAFileReportsTheFolderAndTheCause) {
  spit(root / "plain", "x");
  std::string below = (root / "plain" / "config").string();
  auto made = createPrivateFolders(below);
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().text.starts_with("mkdir " + below + ": ")) << made.error().text;
}

TEST_F(PrivateFiles, NewFileIsOwnerOnlyAndNeverReplacesAnother) {
  fs::path path = root / "cloud.json.new";
  ASSERT_TRUE(platform::writeNewFile(path.string(), "first"));
  EXPECT_EQ(modeOf(path), 0600u);
  auto again = platform::writeNewFile(path.string(), "second");
  ASSERT_FALSE(again);
  EXPECT_TRUE(is(again.error(), ErrorKind::alreadyExists));
  EXPECT_EQ(slurp(path), "first");
}

// A link is looked at itself: never where it leads, dangling or not.
TEST_F(PrivateFiles, AnItemsKindIsOfTheItemItself) {
  spit(root / "outside" / "kept.txt", "kept");
  fs::create_directory_symlink(root / "outside", root / "folder-link");
  fs::create_symlink(root / "outside" / "kept.txt", root / "file-link");
  fs::create_symlink(root / "gone", root / "dangling");
  using Kind = platform::ItemKind;
  const struct {
    const char* name;
    Kind kind;
  } cases[] = {
      {"outside", Kind::folder},
      {"outside/kept.txt", Kind::file},
      {"folder-link", Kind::link},
      {"file-link", Kind::link},
      {"dangling", Kind::link},
      {"gone", Kind::missing},
      {"outside/kept.txt/below", Kind::missing},  // a path through a file
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    const std::string path = (root / each.name).string();
    auto kind = platform::itemKind(path);
    ASSERT_TRUE(kind) << kind.error().text;
    EXPECT_EQ(*kind, each.kind);
    auto exists = pathExists(path, false);
    ASSERT_TRUE(exists) << exists.error().text;
    EXPECT_EQ(*exists, each.kind != Kind::missing);
  }
}

// Removing a tree deletes every link in it, and one at its own name, as the
// link itself: what the link leads to stays whole, however deep the link
// lies, whatever it leads to.
TEST_F(PrivateFiles, RemovingATreeDeletesItsLinksAndNeverWhatTheyLeadTo) {
  const fs::path outside = root / "outside";
  const struct {
    const char* name;
    std::vector<std::string> links;  // below the tree, to `outside`
    bool treeIsALink;
  } cases[] = {
      {"a link in the tree", {"link"}, false},
      {"links deep in the tree", {"a/b/c/link", "a/link", "d/link"}, false},
      {"a dangling link", {}, false},
      {"the tree itself a link", {}, true},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    const fs::path tree = root / "tree";
    spit(outside / "kept.txt", "kept");
    spit(outside / "deeper" / "kept.txt", "kept");
    fs::permissions(outside / "kept.txt", fs::perms::owner_read, fs::perm_options::replace);
    if (each.treeIsALink) {
      fs::create_directory_symlink(outside, tree);
    } else {
      spit(tree / "a" / "b" / "c" / "file.txt", "x");
      spit(tree / "d" / "file.txt", "x");
      fs::create_symlink(outside / "kept.txt", tree / "a" / "file-link");
      fs::create_symlink(root / "gone", tree / "a" / "dangling");
      for (const auto& link : each.links) {
        fs::create_directories((tree / link).parent_path());
        fs::create_directory_symlink(outside, tree / link);
      }
    }
    auto removed = removeTree(tree.string());
    ASSERT_TRUE(removed) << removed.error().text;
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    EXPECT_EQ(slurp(outside / "kept.txt"), "kept");
    EXPECT_EQ(slurp(outside / "deeper" / "kept.txt"), "kept");
    ASSERT_TRUE(removeTree(tree.string())) << "a missing tree is no failure";
  }
}

}  // namespace
}  // namespace tarvo
