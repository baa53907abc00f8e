#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "installer/service_install.hpp"
#include "support/temp_root.hpp"

namespace tarvo {
namespace {

TEST(LegacyTaskLine, OlderAgentsAutoStartTasksAreRecognised) {
  struct Case {
    const char* line;
    bool legacy;
  };
  const Case cases[] = {
      {R"("\Tarvo Remote Node","N/A","Ready")", true},
      {R"("\TARVO\remote-node-agent","N/A","Ready")", true},
      {R"("\tarvo node 003","N/A","Disabled")", true},
      {R"("\Tarvo\Node003","N/A","Ready")", true},
      {R"("\Vendor\TarvoNodeAgent","N/A","Ready")", true},
      {R"("\TarvoNodeAgentStudio Media","N/A","Ready")", false},  // the media node's own
      {R"("\Tarvo Remote Node","N/A","Ready","Studio Media")", false},
      {R"("\tarvo STUDIO MEDIA remote node","N/A","Ready")", false},
      {R"("\Remote Node Tarvo","N/A","Ready")", false},  // the words must follow the product
      {R"("\Tarvo Node Remote","N/A","Ready")", false},  // "node" must follow "remote"
      {R"("\Tarvo 003 Node","N/A","Ready")", false},
      {R"("\Tarvo Node Agent","N/A","Ready")", false},  // "node agent" is not "nodeagent"
      {R"("\Microsoft\Windows\Defrag\ScheduledDefrag","N/A","Ready")", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isLegacyTaskLine(c.line), c.legacy) << c.line;
  }
}

TEST(LegacyTaskLine, AVeryLongLineIsJudgedQuickly) {
  std::string line = "Tarvo" + std::string(1 << 20, 'n') + "remote";
  EXPECT_FALSE(isLegacyTaskLine(line));
  EXPECT_TRUE(isLegacyTaskLine(line + " node"));
}

class SameExecutable : public testing::TempRoot {};

TEST_F(SameExecutable, PathsAndLinksOfOneFileAreTheSameExecutable) {
  namespace fs = std::filesystem;
  fs::path folder = root / "Program Files" / "Tarvo";
  spit(folder / "Tarvo-Node-Setup.exe", "bytes");
  spit(root / "other.exe", "bytes");
  fs::create_hard_link(folder / "Tarvo-Node-Setup.exe", root / "hard.exe");
  fs::create_symlink(folder / "Tarvo-Node-Setup.exe", root / "soft.exe");
  const std::string target = (folder / "Tarvo-Node-Setup.exe").string();

  EXPECT_TRUE(sameExecutablePath(target, target));
  EXPECT_TRUE(sameExecutablePath((folder / "." / ".." / "Tarvo" / "Tarvo-Node-Setup.exe").string(),
                                 target));
  EXPECT_TRUE(sameExecutablePath((root / "hard.exe").string(), target));
  EXPECT_TRUE(sameExecutablePath((root / "soft.exe").string(), target));
  EXPECT_FALSE(sameExecutablePath((root / "other.exe").string(), target));
  // Nothing at the target yet: a first installation copies.
  EXPECT_FALSE(sameExecutablePath(target, (folder / "missing.exe").string()));
}

}  // namespace
}  // namespace tarvo
