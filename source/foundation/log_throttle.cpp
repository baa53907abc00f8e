#include "foundation/log_throttle.hpp"

#include "foundation/agent_log.hpp"

namespace tarvo {

namespace {
logThrottle& claimLogThrottle() {
  static logThrottle throttle{{}, throttledLogWindow, {}};
  return throttle;
}
}  // namespace

bool allow(logThrottle& throttle, const std::string& text,
           std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(throttle.mu);
  if (auto it = throttle.last.find(text);
      it != throttle.last.end() && now - it->second < throttle.window) {
    return false;
  }
  if (throttle.last.size() > throttleMemoryLimit) throttle.last.clear();
  throttle.last[text] = now;
  return true;
}

void appendClaimLog(const std::string& text) {
  if (allow(claimLogThrottle(), text, std::chrono::steady_clock::now())) appendLog(text);
}

}  // namespace tarvo
