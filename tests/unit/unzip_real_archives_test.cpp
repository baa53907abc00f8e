// Extraction of archives made by real packagers (the machine's own Java
// and Python packages), compared byte for byte with what Python's zipfile
// reads from them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/digest.hpp"
#include "foundation/unzip.hpp"
#include "support/temp_root.hpp"

namespace tarvo {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t wantedArchives = 5;
// Modest packages keep the test at a few seconds; tiny ones test little.
constexpr std::uintmax_t smallestArchive = 32 << 10;
constexpr std::uintmax_t largestArchive = 8 << 20;
// The walk looks at no more than this many folder entries in all.
constexpr int walkBudget = 20000;

std::vector<fs::path> installedPackages() {
  std::vector<fs::path> found;
  int budget = walkBudget;
  for (const char* top : {"/usr/share/java", "/usr/share/python-wheels",
                          "/usr/lib/python3/dist-packages", "/usr/share/maven-repo"}) {
    std::error_code error;
    fs::recursive_directory_iterator walk(top, fs::directory_options::skip_permission_denied,
                                          error);
    for (; !error && walk != fs::recursive_directory_iterator() && budget-- > 0;
         walk.increment(error)) {
      if (walk.depth() > 6) walk.disable_recursion_pending();
      const fs::path& path = walk->path();
      if (path.extension() != ".jar" && path.extension() != ".whl") continue;
      std::error_code ignored;
      if (!walk->is_regular_file(ignored) || walk->is_symlink(ignored)) continue;
      auto size = walk->file_size(ignored);
      if (size >= smallestArchive && size <= largestArchive) found.push_back(path);
    }
  }
  std::sort(found.begin(), found.end());
  if (found.size() <= wantedArchives) return found;
  // Spread over the list, so that different packagers are likely among them.
  std::vector<fs::path> picked;
  for (std::size_t i = 0; i < wantedArchives; ++i) {
    picked.push_back(found[i * found.size() / wantedArchives]);
  }
  return picked;
}

std::string fromHex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

class UnzipRealArchives : public testing::TempRoot {};

TEST_F(UnzipRealArchives, EveryFileMatchesWhatPythonReads) {
  auto archives = installedPackages();
  if (archives.empty()) GTEST_SKIP() << "no .jar or .whl packages on this machine";
  std::string helper = std::string(TARVO_SOURCE_DIR) + "/tests/support/zip_entry_digests.py";
  for (const fs::path& archive : archives) {
    SCOPED_TRACE(archive.string());
    fs::path out = root / archive.filename();
    fs::path listing = root / (archive.filename().string() + ".digests");
    std::string command =
        "python3 '" + helper + "' '" + archive.string() + "' > '" + listing.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);

    auto extracted = unzipTo(archive.string(), out.string());
    ASSERT_TRUE(extracted) << extracted.error().text;

    std::vector<std::string> lines;
    std::ifstream in(listing);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_FALSE(lines.empty()) << "zipfile listed no files";
    for (const std::string& line : lines) {
      std::istringstream fields(line);
      std::string expected, hexName;
      fields >> expected >> hexName;
      std::string name = fromHex(hexName);
      auto digest = sha256FileHex((out / name).string());
      ASSERT_TRUE(digest) << name << ": " << digest.error().text;
      EXPECT_EQ(*digest, expected) << name;
    }
  }
}

}  // namespace
}  // namespace tarvo
