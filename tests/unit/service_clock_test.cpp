#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "service/claim_poll.hpp"
#include "service/service_host.hpp"
#include "service/tasks.hpp"

namespace tarvo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(BusyFlag, ATriggerThatFindsItSetIsSkippedAndTheFlagClearsHoweverTheWorkEnds) {
  std::atomic<std::int32_t> busy{0};
  std::atomic<bool> release{false};
  std::atomic<int> runs{0};
  ASSERT_TRUE(startGuardedTask(busy, [&] {
    ++runs;
    while (!release) std::this_thread::sleep_for(1ms);
  }));
  EXPECT_FALSE(startGuardedTask(busy, [&] { ++runs; }));
  release = true;
  for (int i = 0; i < 2000 && busy.load() != 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(busy.load(), 0);

  ASSERT_TRUE(startGuardedTask(busy, [] { throw std::runtime_error("boom"); }));
  for (int i = 0; i < 2000 && busy.load() != 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(busy.load(), 0);
  EXPECT_EQ(runs.load(), 1);
}

TEST(StopSlot, HoldsOneRequestAndDropsASecond) {
  StopSlot slot;
  EXPECT_TRUE(trySendStop(slot));
  EXPECT_FALSE(trySendStop(slot));
}

TEST(ClaimPoller, TicksAfterEachPauseRereadsTheIntervalAndStopsWhenClosed) {
  StopQueue stop;
  std::atomic<int> ticks{0};
  std::atomic<int> intervalReads{0};
  std::thread poller([&] {
    runPoller(
        stop,
        [&] {
          ++intervalReads;
          return std::chrono::duration_cast<Duration>(20ms);
        },
        [&] { ++ticks; });
  });
  std::this_thread::sleep_for(300ms);
  auto closedAt = Clock::now();
  closeStop(stop);
  poller.join();
  EXPECT_LT(Clock::now() - closedAt, 100ms);
  EXPECT_GE(ticks.load(), 5);
  EXPECT_LE(ticks.load(), 16);
  EXPECT_EQ(intervalReads.load(), ticks.load() + 1);
}

TEST(ClaimPoller, ClosedDuringALongPauseReturnsAtOnce) {
  StopQueue stop;
  std::atomic<int> ticks{0};
  std::thread poller([&] {
    runPoller(
        stop, [] { return Duration(std::chrono::hours(1)); }, [&] { ++ticks; });
  });
  std::this_thread::sleep_for(20ms);
  closeStop(stop);
  poller.join();
  EXPECT_EQ(ticks.load(), 0);
}

}  // namespace
}  // namespace tarvo
