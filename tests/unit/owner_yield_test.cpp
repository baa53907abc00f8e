// When the node steps aside for the owner and when it comes back: which
// probes count, the idle window, the hours, and the options that set them.
#include "service/owner_yield.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "foundation/hardware.hpp"
#include "foundation/node_options.hpp"

namespace tarvo {
namespace {

using namespace std::chrono_literals;

struct Look {
  Look(OwnerClock::duration at, int utilisation, bool nodeWorking = false, std::string program = "",
       int minuteOfDay = 12 * 60)
      : at(at),
        utilisation(utilisation),
        nodeWorking(nodeWorking),
        program(std::move(program)),
        minuteOfDay(minuteOfDay) {}
  OwnerClock::duration at;  // since the start of the script
  int utilisation;          // the one card's load; -1: no card
  bool nodeWorking;
  std::string program;
  int minuteOfDay;
};

struct Script {
  const char* what;
  OwnerOptions options;
  std::vector<Look> looks;
  std::vector<std::string> lines;  // the log lines, in order
  OwnerPause last;
};

OwnerOptions defaults() {
  return OwnerOptions{};
}

OwnerOptions with(auto change) {
  OwnerOptions options;
  change(options);
  return options;
}

TEST(OwnerYield, StepsAsideForTheOwnerAndComesBackByMeasurement) {
  const std::vector<Script> scripts = {
      {"a card at 95 % while the node is idle is the owner's",
       defaults(),
       {{0s, 3}, {15s, 95}},
       {"owner_pause: owner_gpu RTX 4070 at 95 %"},
       OwnerPause::ownerGpu},
      {"the node's own load is not the owner's",
       defaults(),
       {{0s, 98, true}, {2s, 97, true}},
       {},
       OwnerPause::none},
      {"at the mark is busy, below it is not",
       defaults(),
       {{0s, 39}, {15s, 40}},
       {"owner_pause: owner_gpu RTX 4070 at 40 %"},
       OwnerPause::ownerGpu},
      {"back after the idle window of idle probes, not before",
       defaults(),
       {{0s, 95}, {15s, 5}, {300s, 5}, {315s, 4}},
       {"owner_pause: owner_gpu RTX 4070 at 95 %", "owner_resume: idle for 300 s"},
       OwnerPause::none},
      {"a probe above the idle mark starts the window again",
       defaults(),
       {{0s, 95}, {15s, 5}, {200s, 20}, {215s, 5}, {500s, 5}, {515s, 5}},
       {"owner_pause: owner_gpu RTX 4070 at 95 %", "owner_resume: idle for 300 s"},
       OwnerPause::none},
      {"a job that finishes while aside neither ends nor extends the window",
       defaults(),
       {{0s, 95}, {15s, 5}, {100s, 90, true}, {315s, 5}},
       {"owner_pause: owner_gpu RTX 4070 at 95 %", "owner_resume: idle for 300 s"},
       OwnerPause::none},
      {"an owner program, with or without a card",
       with([](OwnerOptions& o) { o.programs = {"Game"}; }),
       {{0s, -1, false, "game.EXE"}, {15s, -1}, {320s, -1}},
       {"owner_pause: owner_program game.EXE", "owner_resume: idle for 305 s"},
       OwnerPause::none},
      {"an owner program counts while the node works",
       with([](OwnerOptions& o) { o.programs = {"game.exe"}; }),
       {{0s, 99, true, "game.exe"}},
       {"owner_pause: owner_program game.exe"},
       OwnerPause::ownerProgram},
      {"a dedicated machine never steps aside for a card or a program",
       with([](OwnerOptions& o) {
         o.yieldToOwner = false;
         o.programs = {"game.exe"};
       }),
       {{0s, 99}, {15s, 99, false, "game.exe"}},
       {},
       OwnerPause::none},
      {"the owner's own marks",
       with([](OwnerOptions& o) {
         o.busyPercent = 80;
         o.idlePercent = 30;
         o.idleSeconds = 5;
       }),
       {{0s, 70}, {15s, 85}, {30s, 25}, {36s, 25}},
       {"owner_pause: owner_gpu RTX 4070 at 85 %", "owner_resume: idle for 6 s"},
       OwnerPause::none},
      {"outside the hours, then within them",
       with([](OwnerOptions& o) { o.workHours = parseWorkHours("09:00-17:00"); }),
       {{0s, 3, false, "", 8 * 60 + 59}, {60s, 3, false, "", 9 * 60}},
       {"owner_pause: outside_work_hours 09:00-17:00", "owner_resume: within work hours"},
       OwnerPause::none},
      {"the hours hold on a dedicated machine too",
       with([](OwnerOptions& o) {
         o.yieldToOwner = false;
         o.workHours = parseWorkHours("22:00-08:00");
       }),
       {{0s, 99, false, "", 7 * 60 + 59}, {60s, 99, false, "", 8 * 60}},
       {"owner_pause: outside_work_hours 22:00-08:00"},
       OwnerPause::outsideWorkHours},
  };
  for (const auto& script : scripts) {
    SCOPED_TRACE(script.what);
    OwnerYield state;
    std::vector<std::string> lines;
    const auto start = OwnerClock::time_point{} + 1000h;
    for (const auto& look : script.looks) {
      OwnerProbe probe;
      probe.nodeWorking = look.nodeWorking;
      if (look.utilisation >= 0) probe.cards.push_back({"RTX 4070", 12282, look.utilisation});
      probe.ownerProgram =
          isOwnerProgram(look.program, script.options.programs) ? look.program : "";
      probe.minuteOfDay = look.minuteOfDay;
      auto line = observeOwner(state, probe, script.options, start + look.at,
                               std::chrono::system_clock::time_point{} + look.at);
      if (!line.empty()) lines.push_back(line);
    }
    EXPECT_EQ(lines, script.lines);
    EXPECT_EQ(state.paused, script.last);
  }
}

TEST(OwnerYield, ADedicatedMachineComesBackAtOnceWhenSwitchedWhileAside) {
  OwnerYield state;
  const auto start = OwnerClock::time_point{} + 1000h;
  OwnerProbe busy;
  busy.cards.push_back({"RTX 4070", 12282, 99});
  EXPECT_FALSE(observeOwner(state, busy, OwnerOptions{}, start, {}).empty());
  OwnerOptions dedicated;
  dedicated.yieldToOwner = false;
  EXPECT_EQ(observeOwner(state, busy, dedicated, start + 15s, {}),
            "owner_resume: yield_to_owner is off");
  EXPECT_EQ(state.paused, OwnerPause::none);
}

TEST(OwnerYield, TheUtilisationColumnOfTheProbe) {
  const auto cards = gpuCards(
      "NVIDIA GeForce RTX 4070, 12282, 9000, 95\n"
      "Tesla T4, 15360, 0, [N/A]\n"
      "Old card, 2048\n"
      "Odd card, 8192, 10, 250\n");
  ASSERT_EQ(cards.size(), 4u);
  EXPECT_EQ(cards[0].utilisation, 95);
  EXPECT_EQ(cards[0].memoryMB, 12282);
  EXPECT_EQ(cards[1].utilisation, -1);
  EXPECT_EQ(cards[2].utilisation, -1);
  EXPECT_EQ(cards[2].memoryMB, 2048);
  EXPECT_EQ(cards[3].utilisation, -1);
}

TEST(OwnerYield, OwnerProgramNames) {
  const std::vector<std::string> programs = {"Cyberpunk2077.exe", "blender", " obs64.EXE "};
  for (const auto& [running, owner] : std::vector<std::pair<std::string, bool>>{
           {"cyberpunk2077.exe", true},
           {"CYBERPUNK2077", true},
           {"Blender.exe", true},
           {"blender", true},
           {"obs64", true},
           {"blender-thumbnailer", false},
           {"exe", false},
           {"", false},
       }) {
    EXPECT_EQ(isOwnerProgram(running, programs), owner) << running;
  }
}

TEST(OwnerYield, WorkHours) {
  struct Case {
    const char* text;
    bool valid;
    std::vector<std::pair<int, bool>> minutes;  // minute of the day, within
  };
  const std::vector<Case> cases = {
      {"09:00-17:00",
       true,
       {{8 * 60 + 59, false}, {9 * 60, true}, {17 * 60 - 1, true}, {17 * 60, false}}},
      {"22:00-08:00",
       true,
       {{21 * 60 + 59, false}, {22 * 60, true}, {0, true}, {8 * 60 - 1, true}, {8 * 60, false}}},
      {" 00:00 - 23:59 ", true, {{0, true}, {23 * 60 + 58, true}, {23 * 60 + 59, false}}},
      {"08:00-08:00", false, {}},
      {"24:00-08:00", false, {}},
      {"8:00-17:00", false, {}},
      {"09:60-17:00", false, {}},
      {"09:00", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto hours = parseWorkHours(c.text);
    ASSERT_EQ(hours.has_value(), c.valid);
    for (const auto& [minute, within] : c.minutes) {
      EXPECT_EQ(withinWorkHours(*hours, minute), within) << minute;
    }
  }
}

TEST(OwnerYield, OptionsEachCostOnlyThemselves) {
  struct Case {
    const char* raw;
    bool yield;
    int busy, idle, seconds;
    std::vector<std::string> programs;
    bool hours;
  };
  const std::vector<Case> cases = {
      {"", true, 40, 10, 300, {}, false},
      {R"({"yield_to_owner": false, "owner_busy_percent": 70, "owner_idle_percent": 0,
           "owner_idle_seconds": 5, "owner_programs": ["game.exe"], "work_hours": "22:00-08:00"})",
       false,
       70,
       0,
       5,
       {"game.exe"},
       true},
      {R"({"yield_to_owner": "no", "owner_busy_percent": 0, "owner_idle_percent": 101,
           "owner_idle_seconds": 3601, "owner_programs": "game.exe", "work_hours": "late"})",
       true,
       40,
       10,
       300,
       {},
       false},
      {R"({"owner_busy_percent": 55.5, "owner_idle_seconds": 4, "owner_programs": ["a", 3]})",
       true,
       40,
       10,
       300,
       {},
       false},
      {R"({"Owner_Busy_Percent": 100, "OWNER_PROGRAMS": ["a", " "], "claim_poll_seconds": "x"})",
       true,
       100,
       10,
       300,
       {"a"},
       false},
      {"not json", true, 40, 10, 300, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    OwnerOptions options = parseOwnerOptions(c.raw);
    EXPECT_EQ(options.yieldToOwner, c.yield);
    EXPECT_EQ(options.busyPercent, c.busy);
    EXPECT_EQ(options.idlePercent, c.idle);
    EXPECT_EQ(options.idleSeconds, c.seconds);
    EXPECT_EQ(options.programs, c.programs);
    EXPECT_EQ(options.workHours.has_value(), c.hours);
  }
}

}  // namespace
}  // namespace tarvo
