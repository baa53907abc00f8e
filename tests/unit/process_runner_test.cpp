#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "platform/posix/system_text.hpp"
#include "platform/process.hpp"

namespace tarvo::platform {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Each run must come back by its deadline (or the tool's own end) plus the
// drain grace, whatever the tool left behind holding its output open.
TEST(ProcessRunner, ReturnsOnTimeWhateverHoldsTheOutput) {
  struct Case {
    const char* name;
    const char* script;
    std::chrono::milliseconds deadline;
    bool timedOut;
    int exitCode;
    const char* output;  // nullptr: not checked
  } cases[] = {
      {"a background sleep holding stdout after the tool exits", "sleep 30 & echo done; exit 0",
       20s, false, 0, "done\n"},
      {"a grandchild that keeps writing after the tool exits",
       "(while :; do echo more; done) & echo done; exit 3", 20s, false, 3, nullptr},
      {"a grandchild in a session of its own while the tool overruns", "setsid sleep 30 & sleep 30",
       1s, true, -1, ""},
  };
  for (const auto& c : cases) {
    auto start = Clock::now();
    auto outcome = runCaptured({"/bin/sh", {"-c", c.script}, c.deadline, std::nullopt});
    auto took = Clock::now() - start;
    ASSERT_TRUE(outcome) << c.name << ": " << outcome.error().text;
    EXPECT_EQ(outcome->timedOut, c.timedOut) << c.name;
    EXPECT_EQ(outcome->exitCode, c.exitCode) << c.name;
    if (c.output != nullptr) {
      EXPECT_EQ(outcome->output, c.output) << c.name;
    }
    EXPECT_LT(took, (c.timedOut ? c.deadline : 0ms) + 3s) << c.name;
  }
}

TEST(ProcessRunner, KeepsTheFirstMebibyteAndDrainsTheRest) {
  // Five times the limit: a tool blocked on a full pipe would never reach its
  // exit status, and the caller would hit the deadline instead.
  auto outcome = runCaptured({"/bin/sh",
                              {"-c", "head -c 5242880 /dev/zero | tr '\\0' a; echo tail; exit 7"},
                              20s,
                              std::nullopt});
  ASSERT_TRUE(outcome) << outcome.error().text;
  EXPECT_FALSE(outcome->timedOut);
  EXPECT_EQ(outcome->exitCode, 7);
  // Compared piecewise: a failure must not print megabytes.
  EXPECT_EQ(outcome->output.size(), capturedOutputLimit);
  EXPECT_EQ(outcome->output.find_first_not_of('a'), std::string::npos);
}

// pip and Python read their settings from the environment, so a run that is
// given one must see that one alone, nothing of ours beside it.
TEST(ProcessRunner, AGivenEnvironmentReplacesOursWhole) {
  ::setenv("PIP_INDEX_URL", "http://127.0.0.1:1/stranger", 1);
  auto outcome = runCaptured({"/usr/bin/env",
                              {},
                              20s,
                              std::vector<std::pair<std::string, std::string>>{
                                  {"PIP_CONFIG_FILE", "/dev/null"}, {"LANG", "C"}}});
  ::unsetenv("PIP_INDEX_URL");
  ASSERT_TRUE(outcome) << outcome.error().text;
  EXPECT_EQ(outcome->output, "PIP_CONFIG_FILE=/dev/null\nLANG=C\n");
  auto inherited = runCaptured({"/usr/bin/env", {}, 20s, std::nullopt});
  ASSERT_TRUE(inherited);
  EXPECT_NE(inherited->output.find("PATH="), std::string::npos);
}

// The service is multithreaded: a descriptor that another thread opened
// without close-on-exec (std::fopen's) must not reach a companion, started
// as ourselves or under the companion account.
TEST(ProcessRunner, ACompanionGetsNoDescriptorButItsThree) {
  std::FILE* stray = std::fopen("/dev/null", "r");
  ASSERT_NE(stray, nullptr);
  const std::string number = std::to_string(fileno(stray));
  for (bool restricted : {false, true}) {
    SCOPED_TRACE(restricted ? "restricted" : "as ourselves");
    CompanionRun run;
    run.program = "/bin/sh";
    run.args = {"-c",
                "for fd in 0 1 2 " + number +
                    "; do [ -e /proc/self/fd/$fd ] && echo open $fd || echo closed $fd; done"};
    run.workingDir = "/";
    run.output = CompanionOutput::pipe;
    run.restricted = restricted;
    auto started = startCompanion(run);
    ASSERT_TRUE(started) << started.error().text;
    std::string output;
    char buffer[256];
    for (;;) {
      auto got = readPipe(started->output, buffer, sizeof buffer);
      if (!got || *got == 0) break;
      output.append(buffer, *got);
    }
    endChildTree(started->child);
    EXPECT_EQ(output, "open 0\nopen 1\nopen 2\nclosed " + number + "\n");
  }
  std::fclose(stray);
}

TEST(SystemText, AReadThatFailsAfterTheOpeningIsNothingNotAThrow) {
  // A folder opens but cannot be read (EISDIR), as a /proc file of a process
  // that has just ended cannot (ESRCH): the stat of an ending companion must
  // not throw out of the service's tick.
  const struct {
    const char* name;
    const char* path;
    bool read;
  } cases[] = {
      {"a folder: opened, its read fails", "/proc/self", false},
      {"no such file", "/proc/self/no-such-file", false},
      {"this process's stat", "/proc/self/stat", true},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    std::optional<std::string> text;
    EXPECT_NO_THROW(text = readSystemText(each.path));
    EXPECT_EQ(text.has_value(), each.read);
  }
  auto own = processStartStamp(::getpid());
  ASSERT_TRUE(own.has_value());
  EXPECT_FALSE(own->empty());
}

bool waitUntil(const std::function<bool()>& done) {
  for (auto until = Clock::now() + 20s; Clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// Ending by a judged stamp: an id whose process is not the one that was
// judged (here a stamp that is not its own, as after the id was given to a
// newcomer) is left alone; the matching one is ended, and a leftover with
// everything in its session. The companion is a shell leading a session of
// its own with a sleep it started, as a companion that a dead service left.
TEST(ProcessRunner, OnlyTheProcessWhoseStampStillMatchesIsEnded) {
  const struct {
    const char* name;
    bool (*end)(std::int64_t, std::string_view);
    bool sessionEnds;
  } cases[] = {
      {"one process", endProcessIfStamp, false},
      {"a leftover and its session", endLeftoverProcess, true},
  };
  char folder[] = "/tmp/tarvo-end-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    const std::string pidFile = std::string(folder) + "/" + each.name;
    CompanionRun run;
    run.program = "/bin/sh";
    run.args = {"-c", "sleep 600 & echo $! > '" + pidFile + ".new'; mv '" + pidFile + ".new' '" +
                          pidFile + "'; wait"};
    auto started = startCompanion(run);
    ASSERT_TRUE(started) << started.error().text;
    const std::int64_t leader = childProcessId(started->child);
    std::int64_t grandchild = 0;
    ASSERT_TRUE(waitUntil([&] {
      auto text = readSystemText(pidFile);
      grandchild = text ? std::atoll(text->c_str()) : 0;
      return grandchild > 0;
    }));
    const std::optional<std::string> stamp = processStartStamp(leader);
    const std::optional<std::string> grandchildStamp = processStartStamp(grandchild);
    ASSERT_TRUE(stamp && grandchildStamp);

    const std::string newcomer = std::to_string(std::stoll(*stamp) + 1);
    EXPECT_FALSE(each.end(leader, newcomer));
    EXPECT_FALSE(each.end(leader, ""));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(processStartStamp(leader), stamp) << "ended by a stamp not its own";
    EXPECT_EQ(processStartStamp(grandchild), grandchildStamp);

    EXPECT_TRUE(each.end(leader, *stamp));
    EXPECT_TRUE(waitUntil([&] { return !processStartStamp(leader); }));
    if (each.sessionEnds) {
      EXPECT_TRUE(waitUntil([&] { return !processStartStamp(grandchild); }));
    } else {
      EXPECT_EQ(processStartStamp(grandchild), grandchildStamp) << "only that process ends";
      EXPECT_TRUE(endProcessIfStamp(grandchild, *grandchildStamp));
      EXPECT_TRUE(waitUntil([&] { return !processStartStamp(grandchild); }));
    }
    endChildTree(started->child);
    waitChildExit(started->child);
    (void)waitChild(started->child);
  }
  std::filesystem::remove_all(folder);
}

TEST(ProcessRunner, TheProcessListCarriesEachImagesStartStamp) {
  const auto list = listProcesses();
  auto own = std::find_if(list.begin(), list.end(),
                          [](const RunningProcess& process) { return process.pid == ::getpid(); });
  ASSERT_NE(own, list.end());
  EXPECT_EQ(own->image, std::filesystem::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(std::optional(own->stamp), processStartStamp(::getpid()));
}

}  // namespace
}  // namespace tarvo::platform
