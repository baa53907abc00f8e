// Per-text suppression of repeated log lines, so a failing claim loop writes
// one line per window instead of forty a minute.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>

namespace tarvo {

inline constexpr auto throttledLogWindow = std::chrono::seconds(60);
inline constexpr std::size_t throttleMemoryLimit = 64;

struct logThrottle {
  std::mutex mu;
  std::chrono::steady_clock::duration window;
  std::map<std::string, std::chrono::steady_clock::time_point> last;
};

// Whether the text may be written now; a suppressed text keeps its old time.
bool allow(logThrottle& throttle, const std::string& text,
           std::chrono::steady_clock::time_point now);

// The agent log, unless the claim throttle suppresses the text.
void appendClaimLog(const std::string& text);

}  // namespace tarvo
