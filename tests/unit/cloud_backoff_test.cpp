// The pacing of coordinator calls: Retry-After in both forms, the back-off of
// a bare 429, and the outcomes that keep the normal cadence. The clock and the
// random draw are the test's, so no case waits.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <vector>

#include "coordinator/cloud_backoff.hpp"
#include "coordinator/cloud_pacing.hpp"
#include "foundation/paths.hpp"
#include "service/claim_poll.hpp"
#include "support/temp_root.hpp"

namespace tarvo {
namespace {

using namespace std::chrono_literals;

// A fixed instant: Thu, 17 Dec 2026 10:00:00 GMT.
SystemTime fixedNow() {
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(
      std::chrono::sys_days(std::chrono::year(2026) / 12 / 17).time_since_epoch() + 10h));
}

TEST(RetryAfter, SecondsAndDatesInEveryFormAndEverythingElseIgnored) {
  const SystemTime now = fixedNow();
  struct Case {
    const char* value;
    std::optional<std::chrono::seconds> wait;
  } cases[] = {
      {"8", 8s},
      {" 8\t", 8s},
      {"0", 0s},
      {"120", 120s},
      {"900", 900s},
      {"901", 900s},                      // capped at 15 minutes
      {"99999999999999999999999", 900s},  // beyond any integer: still the cap
      {"Thu, 17 Dec 2026 10:00:08 GMT", 8s},
      {"Thursday, 17-Dec-26 10:00:08 GMT", 8s},
      {"Thu Dec 17 10:00:08 2026", 8s},
      {"Thu Dec  7 10:00:08 2026", 0s},  // a past date asks for no wait
      {"Thu, 17 Dec 2026 09:59:59 GMT", 0s},
      {"Thu, 17 Dec 2026 11:00:00 GMT", 900s},
      {"Thu, 17 Dec 2026 10:14:59 GMT", 899s},
      // Dates beyond the nanosecond clock's range (21 Sep 1677 to 11 Apr 2262)
      // still read by the calendar: the far future is the cap, the far past no wait.
      {"Fri, 31 Dec 9999 23:59:59 GMT", 900s},
      {"Fri Dec 31 23:59:59 9999", 900s},
      {"Fri, 11 Apr 2262 23:47:17 GMT", 900s},
      {"Tue, 21 Sep 1677 00:12:43 GMT", 0s},
      {"Wed, 01 Jan 1000 00:00:00 GMT", 0s},
      {"9223372037", 900s},  // that many seconds overflow a count of nanoseconds
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"8.5", std::nullopt},
      {"1e3", std::nullopt},
      {"8 s", std::nullopt},
      {"soon", std::nullopt},
      {"Thu, 17 Dec 2026 10:00:08 UTC", std::nullopt},  // an HTTP date is in GMT
      {"Thu, 17 dec 2026 10:00:08 GMT", std::nullopt},  // month names are case-sensitive
      {"Thu, 31 Feb 2026 10:00:08 GMT", std::nullopt},
      {"Thu, 17 Dec 2026 24:00:08 GMT", std::nullopt},
      {"2026-12-17T10:00:08Z", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseRetryAfter(c.value, now), c.wait) << '"' << c.value << '"';
  }
}

TEST(RetryAfter, ADateBetweenWholeSecondsIsWaitedForInFull) {
  EXPECT_EQ(parseRetryAfter("Thu, 17 Dec 2026 10:00:08 GMT", fixedNow() + 300ms), 8s);
}

// One answer after another into the same kind's pacing.
struct Step {
  cloudAnswer answer;
  double draw;       // what the random source gives
  Duration pause;    // expected
  const char* line;  // expected; "" for none
};

std::vector<std::string> replay(const std::vector<Step>& steps, Duration interval) {
  cloudBackoff state;
  std::vector<std::string> failures;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    auto step =
        observeCloudAnswer(state, "claim", s.answer, interval, fixedNow(), [&] { return s.draw; });
    std::string line = step.Line.value_or("");
    if (step.Pause != s.pause || line != s.line) {
      failures.push_back(fmt::format("step {}: pause {} ns, line \"{}\"; expected {} ns, \"{}\"", i,
                                     step.Pause.count(), line, s.pause.count(), s.line));
    }
  }
  return failures;
}

cloudAnswer status(int code) {
  return {code, std::nullopt};
}
cloudAnswer withRetryAfter(int code, const char* value) {
  return {code, std::string(value)};
}

TEST(CloudBackoff, RetryAfterIsKeptWithAnUpwardSpreadOfAtMostTenPercent) {
  const Duration interval = 1500ms;
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"429 with seconds, least draw",
       {{withRetryAfter(429, "8"), 0.0, 8s, "cloud_backoff: claim 8 s (HTTP 429)"}}},
      {"429 with seconds, largest draw",
       {{withRetryAfter(429, "30"), 0.5, 31500ms, "cloud_backoff: claim 30 s (HTTP 429)"}}},
      {"503 with a date",
       {{withRetryAfter(503, "Thu, 17 Dec 2026 10:00:08 GMT"), 0.0, 8s,
         "cloud_backoff: claim 8 s (HTTP 503)"}}},
      {"the cap, then the spread",
       {{withRetryAfter(429, "86400"), 1.0, 990s, "cloud_backoff: claim 900 s (HTTP 429)"}}},
      {"the same pause again is no change, the next answer ends it",
       {{withRetryAfter(503, "8"), 0.0, 8s, "cloud_backoff: claim 8 s (HTTP 503)"},
        {withRetryAfter(503, "8"), 0.3, 8240ms, ""},
        {status(200), 0.0, 0s, "cloud_backoff: claim cadence restored"},
        {status(200), 0.0, 0s, ""}}},
      {"a Retry-After of nothing keeps the cadence", {{withRetryAfter(429, "0"), 0.9, 0s, ""}}},
      {"a bad value on a 503 is ignored: the cadence holds",
       {{withRetryAfter(503, "soon"), 0.9, 0s, ""}}},
      {"a bad value on a 429 is ignored: the back-off applies",
       {{withRetryAfter(429, "soon"), 1.0, 3s, "cloud_backoff: claim up to 3 s (HTTP 429)"}}},
  };
  for (const auto& c : cases) {
    for (const auto& failure : replay(c.steps, interval))
      ADD_FAILURE() << c.name << ": " << failure;
  }
}

TEST(CloudBackoff, BareOverloadGrowsWithFullJitterFromTheIntervalToAMinute) {
  const Duration interval = 1500ms;
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"the largest draws double up to the minute",
       {{status(429), 1.0, 3s, "cloud_backoff: claim up to 3 s (HTTP 429)"},
        {status(429), 1.0, 6s, "cloud_backoff: claim up to 6 s (HTTP 429)"},
        {status(429), 1.0, 12s, "cloud_backoff: claim up to 12 s (HTTP 429)"},
        {status(429), 1.0, 24s, "cloud_backoff: claim up to 24 s (HTTP 429)"},
        {status(429), 1.0, 48s, "cloud_backoff: claim up to 48 s (HTTP 429)"},
        {status(429), 1.0, 60s, "cloud_backoff: claim up to 60 s (HTTP 429)"},
        {status(429), 1.0, 60s, ""},
        {status(429), 1.0, 60s, ""}}},
      {"a draw of nothing never calls sooner than the interval",
       {{status(429), 0.0, 1500ms, "cloud_backoff: claim up to 3 s (HTTP 429)"},
        {status(429), 0.25, 1500ms, "cloud_backoff: claim up to 6 s (HTTP 429)"},
        {status(429), 0.25, 3s, "cloud_backoff: claim up to 12 s (HTTP 429)"}}},
      {"a normal answer resets the growth",
       {{status(429), 1.0, 3s, "cloud_backoff: claim up to 3 s (HTTP 429)"},
        {status(429), 1.0, 6s, "cloud_backoff: claim up to 6 s (HTTP 429)"},
        {status(200), 1.0, 0s, "cloud_backoff: claim cadence restored"},
        {status(429), 1.0, 3s, "cloud_backoff: claim up to 3 s (HTTP 429)"}}},
      {"a 500 is a normal answer too",
       {{status(429), 1.0, 3s, "cloud_backoff: claim up to 3 s (HTTP 429)"},
        {status(500), 1.0, 0s, "cloud_backoff: claim cadence restored"},
        {status(429), 1.0, 3s, "cloud_backoff: claim up to 3 s (HTTP 429)"}}},
      {"no answer ends the pause, but the overload is remembered",
       {{status(429), 1.0, 3s, "cloud_backoff: claim up to 3 s (HTTP 429)"},
        {status(0), 1.0, 0s, "cloud_backoff: claim cadence restored"},
        {status(429), 1.0, 6s, "cloud_backoff: claim up to 6 s (HTTP 429)"}}},
      {"a Retry-After neither grows nor resets it",
       {{status(429), 1.0, 3s, "cloud_backoff: claim up to 3 s (HTTP 429)"},
        {withRetryAfter(429, "10"), 0.0, 10s, "cloud_backoff: claim 10 s (HTTP 429)"},
        {status(429), 1.0, 6s, "cloud_backoff: claim up to 6 s (HTTP 429)"}}},
  };
  for (const auto& c : cases) {
    for (const auto& failure : replay(c.steps, interval))
      ADD_FAILURE() << c.name << ": " << failure;
  }
}

TEST(CloudBackoff, EveryOtherOutcomeKeepsTheCadenceAndLogsNothing) {
  for (int code : {0, 200, 201, 400, 401, 404, 500, 502, 503, 504}) {
    cloudBackoff state;
    auto step =
        observeCloudAnswer(state, "heartbeat", status(code), 15s, fixedNow(), [] { return 1.0; });
    EXPECT_EQ(step.Pause, Duration::zero()) << code;
    EXPECT_FALSE(step.Line) << code;
  }
}

class CloudPacing : public testing::TempRoot {
 protected:
  void SetUp() override {
    TempRoot::SetUp();
    std::filesystem::create_directories(stateDir());
    resetCloudPacing();
  }
  void TearDown() override {
    resetCloudPacing();
    TempRoot::TearDown();
  }
  std::string log() { return slurp(agentLogPath()); }
};

TEST_F(CloudPacing, EachKindKeepsItsOwnPauseAndLogsItsChanges) {
  CloudResponse overloaded;
  overloaded.status = 503;
  overloaded.retryAfter = "37";
  noteCloudAnswer(cloudCallKind::mediaRegister, overloaded, 15s);
  EXPECT_GT(cloudCallWait(cloudCallKind::mediaRegister), 36s);
  EXPECT_LE(cloudCallWait(cloudCallKind::mediaRegister), 37s * 1.1);
  EXPECT_EQ(cloudCallWait(cloudCallKind::claim), Duration::zero());
  EXPECT_EQ(cloudCallWait(cloudCallKind::heartbeat), Duration::zero());

  Result<CloudResponse> refused = fail("connection refused");
  noteCloudAnswer(cloudCallKind::mediaRegister, refused, 15s);
  EXPECT_EQ(cloudCallWait(cloudCallKind::mediaRegister), Duration::zero());
  EXPECT_NE(log().find("cloud_backoff: media_register 37 s (HTTP 503)\n"), std::string::npos)
      << log();
  EXPECT_NE(log().find("cloud_backoff: media_register cadence restored\n"), std::string::npos)
      << log();
}

TEST_F(CloudPacing, TheClaimPollerSleepsThroughAKeptPauseAndNoLonger) {
  EXPECT_EQ(claimPause(), defaultClaimPollInterval);  // no options file here
  CloudResponse overloaded;
  overloaded.status = 429;
  overloaded.retryAfter = "8";
  noteCloudAnswer(cloudCallKind::claim, overloaded, defaultClaimPollInterval);
  EXPECT_GT(claimPause(), 7s);
  EXPECT_LE(claimPause(), 8s * 1.1);
  CloudResponse normal;
  normal.status = 200;
  noteCloudAnswer(cloudCallKind::claim, normal, defaultClaimPollInterval);
  EXPECT_EQ(claimPause(), defaultClaimPollInterval);
}

}  // namespace
}  // namespace tarvo
