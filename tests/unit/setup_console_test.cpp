// What the console window shows and in which language it starts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "build_settings.hpp"
#include "setup_ui/console_window.hpp"

namespace tarvo {
namespace {

TEST(SetupConsoleHistory, ShowsOnlyTheLinesNotShownYet) {
  using Lines = std::vector<std::string>;
  Lines eighty, shifted;
  for (int i = 1; i <= 80; ++i) eighty.push_back("10:00:00  line " + std::to_string(i));
  shifted.assign(eighty.begin() + 1, eighty.end());
  shifted.push_back("10:00:01  line 81");
  struct Case {
    Lines shown;
    Lines current;
    Lines unseen;
  };
  const Case cases[] = {
      {{}, {"a", "b"}, {"a", "b"}},         {{"a"}, {"a", "b", "c"}, {"b", "c"}},
      {{"a", "b"}, {"a", "b"}, {}},         {eighty, shifted, {"10:00:01  line 81"}},
      {{"x", "x"}, {"x", "x", "x"}, {"x"}}, {{"a", "b"}, {"c"}, {"c"}},  // a new session
  };
  for (const auto& c : cases) EXPECT_EQ(setupUnseenHistory(c.shown, c.current), c.unseen);
}

TEST(SetupConsoleLanguage, FollowsTheLocaleWhenItIsOneOfTheWindowLanguages) {
  struct Case {
    const char* lcAll;
    const char* lang;
    std::string code;
  };
  const Case cases[] = {
      {nullptr, nullptr, "en"},       {nullptr, "th_TH.UTF-8", "th"}, {"", "de_DE", "de"},
      {"ja_JP.UTF-8", "de_DE", "ja"}, {"C.UTF-8", "ko_KR", "en"},     {nullptr, "ar", "ar"},
      {nullptr, "kok_IN", "en"},      {nullptr, "es@euro", "es"},     {nullptr, "fr_FR", "en"},
      {nullptr, "e", "en"},
  };
  std::string savedAll = std::getenv("LC_ALL") ? std::getenv("LC_ALL") : "";
  std::string savedLang = std::getenv("LANG") ? std::getenv("LANG") : "";
  auto put = [](const char* name, const char* value) {
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  };
  for (const auto& c : cases) {
    put("LC_ALL", c.lcAll);
    put("LANG", c.lang);
    EXPECT_EQ(setupConsoleLanguage(), c.code)
        << (c.lcAll ? c.lcAll : "-") << " " << (c.lang ? c.lang : "-");
  }
  put("LC_ALL", savedAll.empty() ? nullptr : savedAll.c_str());
  put("LANG", savedLang.empty() ? nullptr : savedLang.c_str());
}

TEST(SetupConsoleView, HeaderDetailsAndChecklistWithoutControlCharacters) {
  setupPublicStatus status;
  status.Stage = 6;
  status.Phase = "error";
  status.MaskedEmail = "o***@example.com\x1b[2J";
  status.NodeID = "node-1";
  status.History = {"10:00:00  not repeated here"};
  EXPECT_EQ(setupConsoleView(status, setupLanguages[0]),
            "Tarvo Node Agent — Action required (v" TARVO_AGENT_VERSION
            ")\n"
            "Current status: Waiting for email confirmation — link is valid for 24 hours\n"
            "Installation needs attention. See the latest technical status below.\n"
            "Node ID: node-1\n"
            "Email: o***@example.com\\x1b[2J\n"
            "  [x] Checking this computer...\n"
            "  [x] Installing Tarvo Node Agent...\n"
            "  [x] Starting Node Agent service...\n"
            "  [x] Connecting to Tarvo Coordinator...\n"
            "  [x] Confirmation link sent to o***@example.com\\x1b[2J\n"
            "  [!] Waiting for email confirmation — link is valid for 24 hours\n"
            "  [ ] Checking Tarvo Wallet...\n"
            "  [ ] Linking Wallet to Node...\n"
            "  [ ] Installation and registration complete");
}

}  // namespace
}  // namespace tarvo
