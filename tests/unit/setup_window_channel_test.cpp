// The window's side of the channel and what the window accepts from the owner.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "setup_ui/setup_channel.hpp"
#include "setup_ui/setup_status.hpp"
#include "setup_ui/window_channel.hpp"
#include "setup_ui/window_model.hpp"
#include "support/temp_root.hpp"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class WindowChannel : public testing::TempRoot {
 protected:
  void SetUp() override {
    TempRoot::SetUp();
    folder = root / "session";
    fs::create_directories(folder);
    setupUIStateDir = folder.string();
  }

  fs::path folder;
};

TEST_F(WindowChannel, RequestsReplaceEachOtherWhole) {
  ASSERT_TRUE(setupWriteRequest("setup-language", "th"));
  ASSERT_TRUE(setupWriteRequest("setup-language", "ar"));
  EXPECT_EQ(slurp(folder / "setup-language.request"), "ar");
  EXPECT_FALSE(fs::exists(folder / "setup-language.request.new"));

  fs::remove_all(folder);
  EXPECT_FALSE(setupWriteRequest("refresh", "2026-12-14T09:37:34Z"));
}

TEST_F(WindowChannel, ReadyMarkerIsRetriedUntilItCanBeWritten) {
  fs::remove_all(folder);
  std::thread late([this] {
    std::this_thread::sleep_for(350ms);
    fs::create_directories(folder);
  });
  ASSERT_TRUE(setupWriteReadyMarker());
  late.join();
  EXPECT_TRUE(std::regex_match(slurp(folder / "setup-ui.ready"),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));

  fs::remove_all(folder);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(setupWriteReadyMarker());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1800ms);
}

TEST_F(WindowChannel, StatusReaderAdoptsEachNewDocumentThatDecodes) {
  auto document = [](const std::string& message) {
    setupPublicStatus status = setupDefaultStatus();
    status.Message = message;
    return encodeSetupStatus(status);
  };
  {
    std::unique_lock lock(setupSnapshotLock);
    setupSnapshotValid = false;
  }
  std::mutex seenLock;
  std::vector<std::string> seen;
  auto seenNow = [&] {
    std::lock_guard lock(seenLock);
    return seen;
  };
  auto waitFor = [&](const std::vector<std::string>& expected) {
    for (int i = 0; i < 100 && seenNow() != expected; ++i) std::this_thread::sleep_for(20ms);
    return seenNow();
  };

  spit(folder / "setup-status.json", document("first"));
  StopQueue stop;
  std::thread reader([&] {
    setupPollStatus(stop, [&] {
      std::lock_guard lock(seenLock);
      seen.push_back(setupReadSnapshot()->Message);
    });
  });
  // The first read is at once.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(seenNow(), std::vector<std::string>{"first"});

  // The same bytes again, and a document that does not decode, change nothing.
  spit(folder / "setup-status.json", document("first"));
  spit(folder / "setup-status.json", R"({"message": "broken", "stage": )");
  std::this_thread::sleep_for(1700ms);
  EXPECT_EQ(seenNow(), std::vector<std::string>{"first"});
  EXPECT_EQ(setupReadSnapshot()->Message, "first");

  spit(folder / "setup-status.json", document("second"));
  EXPECT_EQ(waitFor({"first", "second"}), (std::vector<std::string>{"first", "second"}));

  auto start = std::chrono::steady_clock::now();
  closeStop(stop);
  reader.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms);
}

TEST(SetupWindowModel, CodesAreSixASCIIDigits) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"123456", "123456"},
      {"  012345\t\r\n", "012345"},
      {"12345", std::nullopt},
      {"1234567", std::nullopt},
      {"12 456", std::nullopt},
      {"12345a", std::nullopt},
      {"\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93\xEF\xBC\x94\xEF\xBC\x95\xEF\xBC\x96",
       std::nullopt},  // full-width digits
      {"", std::nullopt},
  };
  for (const auto& [typed, code] : cases) EXPECT_EQ(setupAcceptedOTP(typed), code) << typed;
}

TEST(SetupWindowModel, AddressesAreSentNormalised) {
  EXPECT_EQ(setupAcceptedEmail("  Owner@Example.COM \n"), "owner@example.com");
  EXPECT_EQ(setupAcceptedEmail("owner@example..com"), std::nullopt);
  EXPECT_EQ(setupAcceptedEmail("   "), std::nullopt);
  EXPECT_EQ(setupAcceptedEmail(std::string(250, 'a') + "@b.co"), std::nullopt);
  // 254 bytes is the longest address: 64 before the @, 189 after it.
  const std::string longest = std::string(64, 'o') + "@" + std::string(186, 'd') + ".co";
  ASSERT_EQ(longest.size(), 254u);
  EXPECT_EQ(setupAcceptedEmail(" " + longest + " "), longest);
  EXPECT_EQ(setupAcceptedEmail(std::string(64, 'o') + "@" + std::string(187, 'd') + ".co"),
            std::nullopt);
  EXPECT_EQ(setupAcceptedEmail(std::string(65, 'o') + "@example.com"), std::nullopt);
}

}  // namespace
}  // namespace tarvo
