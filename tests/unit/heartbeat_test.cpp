// The local heartbeat file and the install identity (identity.json).
#include <gtest/gtest.h>

#include <chrono>

#include "foundation/paths.hpp"
#include "foundation/time_format.hpp"
#include "installer/status_report.hpp"
#include "service/local_heartbeat.hpp"
#include "support/fake_tools.hpp"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(TimeFormat, Rfc3339AndFolderStampOfOneInstant) {
  auto time = SystemTime(std::chrono::duration_cast<SystemTime::duration>(
      std::chrono::sys_days(std::chrono::year(2026) / 12 / 14).time_since_epoch() + 9h + 37min +
      34s + 4211337ns));
  EXPECT_EQ(rfc3339(time), "2026-12-14T09:37:34Z");
  EXPECT_EQ(folderStamp(time), "20261214T093734Z-004211337");
}

TEST(TimeFormat, ParsesOffsetsAndFractions) {
  auto base = parseRfc3339("2026-12-14T09:37:34Z");
  ASSERT_TRUE(base);
  struct Case {
    const char* text;
    std::chrono::milliseconds fromBase;
  } cases[] = {
      {"2026-12-14T10:37:34+01:00", 0ms},
      {"2026-12-14T04:07:34-05:30", 0ms},
      {"2026-12-14T09:37:34.250Z", 250ms},
      {"2026-12-14t09:37:34z", 0ms},
  };
  for (const auto& c : cases) {
    auto parsed = parseRfc3339(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(*parsed - *base, c.fromBase) << c.text;
  }
  for (const char* bad : {"", "2026-12-14 09:37:34Z", "2026-12-14T09:37:34", "2026-02-30T00:00:00Z",
                          "2026-12-14T24:00:00Z", "2026-12-14T09:37:34Zjunk", "yesterday"}) {
    EXPECT_FALSE(parseRfc3339(bad)) << bad;
  }
}

TEST(FreshHeartbeat, BoundsIncludeNinetySecondsPastAndTenFuture) {
  auto now = *parseRfc3339("2026-12-14T09:37:34Z");
  struct Case {
    std::chrono::seconds age;
    bool fresh;
  } cases[] = {{0s, true}, {90s, true}, {91s, false}, {-10s, true}, {-11s, false}};
  for (const auto& c : cases) {
    state h;
    h.UTC = rfc3339(now - c.age);
    EXPECT_EQ(freshHeartbeat(now, h), c.fresh) << c.age.count();
  }
  state garbled;
  garbled.UTC = "not a time";
  EXPECT_FALSE(freshHeartbeat(now, garbled));
}

TEST(HeartbeatRecord, WrittenWithEveryFieldInOrderAndReadLeniently) {
  state record;
  record.Schema = "1.3";
  record.UTC = "2026-12-14T09:37:34Z";
  record.LogicalCPU = 8;
  record.JobsEnabled = true;
  std::string text = serializeState(record);
  EXPECT_TRUE(text.starts_with("{\n  \"schema\": \"1.3\",\n  \"version\": \"\",\n  \"mode\""))
      << text;
  EXPECT_LT(text.find("\"logical_cpu\": 8"), text.find("\"wallet_status\""));

  auto back =
      parseState(R"({"SCHEMA":"1.3","Time_UTC":"x","jobs_enabled":true,"extra":[1],"gpu":null})");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Schema, "1.3");
  EXPECT_EQ(back->UTC, "x");
  EXPECT_TRUE(back->JobsEnabled);
  EXPECT_FALSE(parseState(R"({"jobs_enabled":"yes"})"));
  EXPECT_FALSE(parseState("{truncated"));
}

using InstallIdentity = testing::TempRoot;

TEST_F(InstallIdentity, KeptWhenExactly24BytesOtherwiseReplaced) {
  fs::create_directories(stateDir());
  struct Case {
    std::string file;
    bool kept;
  } cases[] = {
      {R"({"install_id":"zzzzzzzzzzzzzzzzzzzzzzzz","created_utc":"x"})",
       true},                                                    // not hex: still kept
      {R"({"install_id":"0123456789abcdef0123456"})", false},    // 23
      {R"({"install_id":"0123456789abcdef012345678"})", false},  // 25
      {R"({"install_id":42})", false},
      {"not json", false},
  };
  for (const auto& c : cases) {
    spit(identityPath(), c.file);
    std::string id = getIdentity();
    auto stored = parseIdentity(slurp(identityPath()));
    ASSERT_TRUE(stored) << c.file;
    if (c.kept) {
      EXPECT_EQ(id, "zzzzzzzzzzzzzzzzzzzzzzzz");
      EXPECT_EQ(slurp(identityPath()), c.file);
    } else {
      EXPECT_EQ(id.size(), 24u) << c.file;
      EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
      EXPECT_EQ(stored->InstallID, id);
      EXPECT_TRUE(parseRfc3339(stored->CreatedUTC));
    }
  }
}

TEST_F(InstallIdentity, CreatedOnceThenStable) {
  fs::create_directories(stateDir());
  fs::remove(identityPath());
  std::string first = getIdentity();
  EXPECT_EQ(getIdentity(), first);
}

class StatusReport : public testing::FakeTools {
 protected:
  void service(const std::string& stateWord, int exitCode = 0) {
    tool("sc.exe",
         "echo '        STATE              : " + stateWord + "'; exit " + std::to_string(exitCode));
  }
  void heartbeat(std::chrono::seconds age, bool enrolled, bool jobs) {
    state h;
    h.UTC = rfc3339(std::chrono::system_clock::now() - age);
    h.Ollama = "ready";
    h.GPU = "RTX, 8192, 1, 0";
    h.RemoteEnrolled = enrolled;
    h.JobsEnabled = jobs;
    spit(statePath(), serializeState(h));
  }
};

TEST_F(StatusReport, NotInstalledSaysOnlyThat) {
  service("", 36);
  EXPECT_EQ(statusText(), "Tarvo Node Service is NOT installed.");
}

TEST_F(StatusReport, FreshHeartbeatSpeaksForTheRunningService) {
  service("4  RUNNING");
  heartbeat(5s, true, true);
  std::string text = statusText();
  EXPECT_NE(text.find("Service: TarvoRealNodeV13\nStatus: Running\n\nLast heartbeat (UTC): "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\nOllama: ready\nGPU: RTX, 8192, 1, 0\n\nTarvo account enrollment: true\n"
                      "Public AI jobs enabled: true\nTarvo Wallet link status: not_linked\n"
                      "Node identity is stored locally; wallet keys are NOT on this PC."),
            std::string::npos)
      << text;
}

TEST_F(StatusReport, StaleHeartbeatStillShownButItsFlagsIgnored) {
  service("2  START_PENDING");
  heartbeat(300s, true, true);
  std::string text = statusText();
  EXPECT_NE(text.find("Status: Stopped"), std::string::npos);
  EXPECT_NE(text.find("Ollama: ready"), std::string::npos);
  EXPECT_NE(text.find("enrollment: false\nPublic AI jobs enabled: false"), std::string::npos);
}

TEST_F(StatusReport, MissingHeartbeatWaits) {
  service("1  STOPPED");
  std::string text = statusText();
  EXPECT_NE(text.find("Status: Stopped\n\nWaiting for first local heartbeat\n\n"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace tarvo
