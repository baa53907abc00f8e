// Starting the setup window and waiting for it to become visible.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "setup_ui/setup_channel.hpp"
#include "setup_ui/window_start.hpp"
#include "support/temp_root.hpp"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Stand-ins for the window process: shell scripts given the same arguments.
class SetupWindowStart : public testing::TempRoot {
 protected:
  std::string window(const std::string& body) {
    auto path = root / ("window-" + std::to_string(serial++));
    std::ofstream(path) << "#!/bin/sh\n[ \"$1\" = --setup-ui ] || exit 9\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  }
  int serial = 0;
};

TEST_F(SetupWindowStart, WaitsForTheReadyMarkerOrTheWindowsEnd) {
  struct Case {
    std::string name;
    std::string script;
    std::string error;  // empty: visible
    std::chrono::seconds within;
  };
  const Case cases[] = {
      {"writes the marker", "sleep 0.3; date > \"$2/setup-ui.ready\"; sleep 2", "", 2s},
      {"writes the marker and exits within one tick", "date > \"$2/setup-ui.ready\"; exit 0", "",
       2s},
      {"exits at once", "exit 0", "setup window closed before it became visible", 2s},
      {"fails", "exit 3", "exit status 3", 2s},
      // A marker left by an earlier window is deleted before this one starts.
      {"exits after a stale marker", "sleep 0.5", "setup window closed before it became visible",
       2s},
      {"never shows", "sleep 12", "native setup window did not become visible within 10 seconds",
       12s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(setupStateDir());
    spit(setupReadyMarkerPath(), "2026-12-14T09:37:34Z");
    auto start = std::chrono::steady_clock::now();
    auto shown = startSetupWindow(window(c.script), {"--setup-ui", setupStateDir()});
    auto took = std::chrono::steady_clock::now() - start;
    if (c.error.empty()) {
      EXPECT_TRUE(shown) << shown.error().text;
    } else {
      ASSERT_FALSE(shown);
      EXPECT_EQ(shown.error().text, c.error);
    }
    EXPECT_LT(took, c.within);
    if (c.name == "never shows") {
      EXPECT_GE(took, 10s);
    }
    fs::remove(setupReadyMarkerPath());
  }
}

TEST_F(SetupWindowStart, ClearsTheRequestsOfAnEarlierWindow) {
  fs::create_directories(setupStateDir());
  for (const char* name : {"owner-email", "setup-language", "setup-closed", "verify-otp"}) {
    spit(setupRequestPath(name), "old");
  }
  ASSERT_TRUE(startSetupWindow(window("date > \"$2/setup-ui.ready\"; sleep 1"),
                               {"--setup-ui", setupStateDir()}));
  for (const char* name : {"owner-email", "setup-language", "setup-closed"}) {
    EXPECT_FALSE(fs::exists(setupRequestPath(name))) << name;
  }
  EXPECT_TRUE(fs::exists(setupRequestPath("verify-otp")));
}

TEST_F(SetupWindowStart, AWindowThatCannotStartIsAnError) {
  auto shown = startSetupWindow((root / "missing").string(), {"--setup-ui", setupStateDir()});
  ASSERT_FALSE(shown);
  EXPECT_TRUE(shown.error().text.starts_with("starting " + (root / "missing").string()))
      << shown.error().text;
}

}  // namespace
}  // namespace tarvo
