// The operator-written node options file: the claim interval and the media
// switch. Each setting is parsed on its own, so a value of the wrong type
// costs only that setting.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo {

using Duration = std::chrono::nanoseconds;

inline constexpr Duration defaultClaimPollInterval = std::chrono::milliseconds(1500);
inline constexpr std::size_t nodeOptionsReadCap = 4096;

std::string nodeOptionsFile();

Duration secondsToDuration(double seconds);
Duration parseClaimPollInterval(std::string_view raw);
bool parseMediaEnabled(std::string_view raw);

Duration claimPollInterval();
bool mediaRuntimeEnabled();

// The owner's hours, in minutes after local midnight; the end may be
// earlier than the start, when the hours cross midnight.
struct WorkHours {
  int startMinute = 0;
  int endMinute = 0;
};
// "HH:MM-HH:MM" (24-hour clock); nullopt for anything else. A start equal
// to the end is no hours at all, as "always" is written by leaving it out.
std::optional<WorkHours> parseWorkHours(std::string_view text);
// Whether the minute of the day lies within the hours: from the start, up to
// but not including the end.
bool withinWorkHours(const WorkHours& hours, int minuteOfDay);

// When the node steps aside for the owner of the computer.
struct OwnerOptions {
  bool yieldToOwner = true;            // yield_to_owner
  int busyPercent = 40;                // owner_busy_percent, 1-100
  int idlePercent = 10;                // owner_idle_percent, 0-100
  int idleSeconds = 300;               // owner_idle_seconds, 5-3600
  std::vector<std::string> programs;   // owner_programs: image names
  std::optional<WorkHours> workHours;  // work_hours; nullopt: always
};
OwnerOptions parseOwnerOptions(std::string_view raw);
OwnerOptions ownerOptions();

}  // namespace tarvo
