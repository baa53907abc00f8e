// Files and child processes own their descriptors: a way out that skips the
// explicit close must not leak one.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/file.hpp"
#include "platform/process.hpp"
#include "support/temp_root.hpp"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using OwnedHandles = testing::TempRoot;

std::size_t openDescriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

TEST_F(OwnedHandles, AFileLeftWithoutCloseIsClosedAndAMovedOneOnlyOnce) {
  const std::size_t before = openDescriptors();
  for (int i = 0; i < 50; ++i) {
    auto file = platform::openForWriting((root / ("f" + std::to_string(i))).string());
    ASSERT_TRUE(file);
    ASSERT_TRUE(platform::writeChunk(*file, "buffered and dropped"));
    platform::WriteFile moved = std::move(*file);  // the source gives up its handle
  }
  EXPECT_EQ(openDescriptors(), before);

  auto file = platform::openForWriting((root / "kept").string());
  ASSERT_TRUE(file);
  ASSERT_TRUE(platform::writeChunk(*file, "kept"));
  ASSERT_TRUE(platform::closeFile(*file));  // the explicit close still writes the last block
  EXPECT_EQ(slurp(root / "kept"), "kept");
  EXPECT_EQ(openDescriptors(), before);
}

}  // namespace
}  // namespace tarvo
