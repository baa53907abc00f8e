// The operator-written node options file: the claim interval and the media
// switch. Each setting is parsed on its own, so a value of the wrong type
// costs only that setting.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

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

}  // namespace tarvo
