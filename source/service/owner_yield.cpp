#include "service/owner_yield.hpp"

#include <fmt/format.h>
#include <fmt/printf.h>

#include "platform/text.hpp"

namespace tarvo {

namespace {

std::string_view withoutExe(std::string_view name) {
  name = trimSpace(name);
  if (name.size() > 4 && equalFold(name.substr(name.size() - 4), ".exe")) {
    name.remove_suffix(4);
  }
  return name;
}

std::string hoursText(const WorkHours& hours) {
  return fmt::sprintf("%02d:%02d-%02d:%02d", hours.startMinute / 60, hours.startMinute % 60,
                      hours.endMinute / 60, hours.endMinute % 60);
}

}  // namespace

std::string_view ownerPauseKey(OwnerPause pause) {
  switch (pause) {
    case OwnerPause::ownerGpu:
      return "owner_gpu";
    case OwnerPause::ownerProgram:
      return "owner_program";
    case OwnerPause::outsideWorkHours:
      return "outside_work_hours";
    case OwnerPause::none:
      break;
  }
  return "";
}

bool isOwnerProgram(std::string_view running, const std::vector<std::string>& programs) {
  std::string_view name = withoutExe(running);
  if (name.empty()) return false;
  for (const auto& program : programs) {
    if (equalFold(withoutExe(program), name)) return true;
  }
  return false;
}

std::string observeOwner(OwnerYield& state, const OwnerProbe& probe, const OwnerOptions& options,
                         OwnerClock::time_point now,
                         std::chrono::system_clock::time_point wallNow) {
  // What the owner is doing now. The cards' load counts only in a probe
  // taken while the node did no work of its own.
  OwnerPause seen = OwnerPause::none;
  std::string seenDetail;
  if (options.yieldToOwner) {
    if (!probe.ownerProgram.empty()) {
      seen = OwnerPause::ownerProgram;
      seenDetail = probe.ownerProgram;
    } else if (!probe.nodeWorking) {
      for (const auto& card : probe.cards) {
        if (card.utilisation >= options.busyPercent) {
          seen = OwnerPause::ownerGpu;
          seenDetail = fmt::sprintf("%s at %d %%", card.name, card.utilisation);
          break;
        }
      }
    }
  }

  // The idle window: probes in a row, each without the node's work, that
  // show every card under the idle mark and no owner program.
  if (!probe.nodeWorking) {
    state.lastIdleProbe = now;
    bool idle = probe.ownerProgram.empty();
    for (const auto& card : probe.cards) {
      if (card.utilisation >= options.idlePercent) idle = false;
    }
    if (!idle) {
      state.idleSince.reset();
    } else if (!state.idleSince) {
      state.idleSince = now;
    }
  } else if (!probe.ownerProgram.empty()) {
    state.idleSince.reset();
  }

  const bool forOwner =
      state.paused == OwnerPause::ownerGpu || state.paused == OwnerPause::ownerProgram;
  const auto idleFor = state.idleSince ? now - *state.idleSince : OwnerClock::duration::zero();
  const bool idleLongEnough =
      state.idleSince && idleFor >= std::chrono::seconds(options.idleSeconds);
  const bool outside = options.workHours && !withinWorkHours(*options.workHours, probe.minuteOfDay);

  OwnerPause next = OwnerPause::none;
  std::string detail;
  if (seen != OwnerPause::none) {
    // Already aside for the owner: the first cause stays, and so does its
    // time; the owner's use goes on.
    next = forOwner ? state.paused : seen;
    detail = forOwner ? state.detail : seenDetail;
  } else if (forOwner && options.yieldToOwner && !idleLongEnough) {
    next = state.paused;
    detail = state.detail;
  } else if (outside) {
    next = OwnerPause::outsideWorkHours;
    detail = hoursText(*options.workHours);
  }
  if (next == state.paused) return {};

  std::string line;
  if (next != OwnerPause::none) {
    line = fmt::sprintf("owner_pause: %s %s", ownerPauseKey(next), detail);
  } else if (!options.yieldToOwner && forOwner) {
    line = "owner_resume: yield_to_owner is off";
  } else if (forOwner) {
    line = fmt::sprintf(
        "owner_resume: idle for %d s",
        static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(idleFor).count()));
  } else {
    line = "owner_resume: within work hours";
  }
  state.paused = next;
  state.detail = detail;
  state.since = wallNow;
  return line;
}

}  // namespace tarvo
