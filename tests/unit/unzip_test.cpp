#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "foundation/unzip.hpp"
#include "foundation/zip_reader.hpp"
#include "support/temp_root.hpp"

namespace tarvo {
namespace {

namespace fs = std::filesystem;

class Unzip : public testing::TempRoot {
 protected:
  static void SetUpTestSuite() {
    fixtures = fs::temp_directory_path() / ("tarvo-zip-fixtures-" + std::to_string(::getpid()));
    std::string command = "python3 '" + std::string(TARVO_SOURCE_DIR) +
                          "/tests/support/make_zip_fixtures.py' '" + fixtures.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
  static void TearDownTestSuite() {
    std::error_code ignored;
    fs::remove_all(fixtures, ignored);
  }
  std::string fixture(const std::string& name) { return (fixtures / name).string(); }
  std::string out() { return (root / "out").string(); }

  static fs::path fixtures;
};
fs::path Unzip::fixtures;

TEST_F(Unzip, BothSeparatorKindsLandAtTheSamePlace) {
  ASSERT_TRUE(unzipTo(fixture("separators.zip"), out()));
  EXPECT_EQ(slurp(root / "out" / "a" / "b.txt"), "second");  // the later entry wins
}

TEST_F(Unzip, NamesThatLeaveTheFolderAreRefusedByTheirStoredName) {
  struct Case {
    const char* archive;
    const char* error;
  } cases[] = {
      {"dotdot.zip", "unsafe zip entry: ../x"},
      {"dotdot-nested.zip", "unsafe zip entry: a/../../x"},
      {"self.zip", "unsafe zip entry: a/.."},
  };
  for (const auto& c : cases) {
    auto result = unzipTo(fixture(c.archive), out());
    ASSERT_FALSE(result) << c.archive;
    EXPECT_EQ(result.error().text, c.error);
  }
  EXPECT_FALSE(fs::exists(root / "x"));
  EXPECT_EQ(slurp(root / "out" / "ok.txt"), "ok");  // entries before the bad one stay
}

TEST_F(Unzip, AbsoluteNamesAreJoinedUnderTheFolder) {
  ASSERT_TRUE(unzipTo(fixture("absolute.zip"), out()));
  EXPECT_EQ(slurp(root / "out" / "abs.txt"), "rooted");
}

TEST_F(Unzip, RealProducersRoundTrip) {
  for (const char* archive :
       {"infozip.zip", "zip64-infozip.zip", "zip64-python.zip", "dirs.zip", "stored.zip"}) {
    fs::remove_all(out());
    ASSERT_TRUE(unzipTo(fixture(archive), out())) << archive;
  }
  fs::remove_all(out());
  ASSERT_TRUE(unzipTo(fixture("zip64-infozip.zip"), out()));
  EXPECT_EQ(slurp(root / "out" / "docs" / "deep" / "data.bin"),
            slurp(fixtures / "tree" / "docs" / "deep" / "data.bin"));
  EXPECT_EQ(slurp(root / "out" / "empty.txt"), "");
}

TEST_F(Unzip, SymbolicLinksAreVisibleToCallers) {
  auto archive = openZip(fixture("infozip.zip"));
  ASSERT_TRUE(archive);
  int links = 0;
  for (const auto& entry : archive->entries) {
    if (entry.isSymlink()) {
      ++links;
      EXPECT_EQ(entry.name, "link");
    }
  }
  EXPECT_EQ(links, 1);
}

TEST_F(Unzip, DamagedArchivesEndInAnErrorNamingTheProblem) {
  struct Case {
    const char* archive;
    const char* fragment;
  } cases[] = {
      {"crc.zip", "checksum mismatch in s.bin"},
      {"truncated.zip", "not a valid zip file"},
      {"lying-size.zip", "s.bin"},
      {"overlap.zip", "overlaps"},
  };
  for (const auto& c : cases) {
    auto result = unzipTo(fixture(c.archive), out());
    ASSERT_FALSE(result) << c.archive;
    EXPECT_NE(result.error().text.find(c.fragment), std::string::npos) << result.error().text;
  }
  auto missing = unzipTo((root / "nope.zip").string(), out());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is(missing.error(), ErrorKind::notFound));
}

TEST_F(Unzip, ALockedTargetIsWrittenOnceReleasedWithinTheRetryWindow) {
  // A folder where the file should go blocks its creation the way another
  // process's lock would; it goes away after about a second.
  fs::create_directories(root / "out" / "top" / "sub" / "f.txt");
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    fs::remove(root / "out" / "top" / "sub" / "f.txt");
  });
  auto result = unzipTo(fixture("dirs.zip"), out());
  release.join();
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(slurp(root / "out" / "top" / "sub" / "f.txt"), std::string(1000, 'x'));
}

TEST_F(Unzip, ATargetThatStaysLockedFailsAfterTenTries) {
  fs::create_directories(root / "out" / "top" / "sub" / "f.txt");
  auto start = std::chrono::steady_clock::now();
  auto result = unzipTo(fixture("dirs.zip"), out());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text.rfind(
                "creating " + (root / "out" / "top" / "sub" / "f.txt").string() + ": ", 0),
            0u)
      << result.error().text;
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2900));
}

TEST(CleanPath, ResolvesLexically) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/a/b/../c", "/a/c"}, {"/a//b/./c/", "/a/b/c"}, {"/..", "/"},
      {"a/../..", ".."},     {"a\\b", "a/b"},          {"", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.out) << c.in;
}

TEST(SafeEntryName, OneRuleWithAStricterMode) {
  constexpr auto joined = EntryNames::joinedUnder;
  constexpr auto strict = EntryNames::strictlyRelative;
  struct Case {
    const char* name;
    EntryNames names;
    std::optional<std::string> relative;
  } cases[] = {
      {"x/y", joined, "x/y"},
      {"x\\y", joined, "x/y"},
      {".", joined, std::nullopt},
      {"a/..", joined, std::nullopt},
      {"../d2/x", joined, std::nullopt},
      {"/../x", joined, std::nullopt},
      {"/abs", joined, "abs"},
      {"..hidden", joined, "..hidden"},
      {"a/../x", strict, "x"},
      {"a\\..\\x", strict, "x"},
      {"/abs", strict, std::nullopt},
      {"\\abs", strict, std::nullopt},
      {"..hidden", strict, std::nullopt},
      {"C:x", strict, std::nullopt},
      {"a/../../x", strict, std::nullopt},
      {"./", strict, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(safeEntryName(c.name, c.names), c.relative)
        << c.name << (c.names == strict ? " (strict)" : "");
  }
}

}  // namespace
}  // namespace tarvo
