// The owner's computer comes first. The node steps aside while the owner
// uses the graphics card or runs one of the programs they named, and
// outside the hours they set, and comes back by itself once the card has
// been idle long enough: by measurement, never by a timer alone.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/hardware.hpp"
#include "foundation/node_options.hpp"

namespace tarvo {

enum class OwnerPause { none, ownerGpu, ownerProgram, outsideWorkHours };

// "" while working, else "owner_gpu", "owner_program" or "outside_work_hours".
std::string_view ownerPauseKey(OwnerPause pause);

// What one look at the computer saw.
struct OwnerProbe {
  // The node's own work was in flight (an inference job, a model being
  // qualified, a media job): the cards' load may be its own and is not
  // read as the owner's.
  bool nodeWorking = false;
  std::vector<GPUCard> cards;  // a card without a utilisation figure is not read
  std::string ownerProgram;    // an owner program that runs, or empty
  int minuteOfDay = 0;         // local time
};

using OwnerClock = std::chrono::steady_clock;

struct OwnerYield {
  OwnerPause paused = OwnerPause::none;
  std::string detail;  // what was seen: "RTX 4070 at 95 %", "game.exe"
  std::chrono::system_clock::time_point since{};
  // The first of the probes in a row, each taken while the node did no
  // work, that showed every card under owner_idle_percent.
  std::optional<OwnerClock::time_point> idleSince;
  // The last probe taken while the node did no work.
  std::optional<OwnerClock::time_point> lastIdleProbe;
};

// Applies one probe. Returns the agent-log line of a pause or a resume
// ("owner_pause: owner_gpu RTX 4070 at 95 %", "owner_resume: idle for 300 s"),
// empty when nothing changed.
std::string observeOwner(OwnerYield& state, const OwnerProbe& probe, const OwnerOptions& options,
                         OwnerClock::time_point now, std::chrono::system_clock::time_point wallNow);

// Whether the name of a running process is one of the owner's programs:
// letter case and a trailing ".exe" do not count, on either side.
bool isOwnerProgram(std::string_view running, const std::vector<std::string>& programs);

}  // namespace tarvo
