#include <gtest/gtest.h>
#include <sys/stat.h>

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

}  // namespace
}  // namespace tarvo
