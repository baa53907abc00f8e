// The agent log shared by the installer and the service, and the progress line.
#pragma once

#include <fmt/printf.h>

#include <string>
#include <string_view>

#include "platform/hook.hpp"

namespace tarvo {

inline constexpr std::uintmax_t agentLogRotateBytes = 1048576;

// One timestamped line in state/agent.log. Never fails and never creates the
// state folder: without it the line is lost.
void appendLog(std::string_view text);

// A condition that persists is told once: the line is appended only when it
// differs from the last one told under the same topic. An empty line ends
// the condition, so that its return is told again.
void appendLogOnChange(const std::string& topic, const std::string& line);

// Where progress lines are published besides the console and the log (the
// setup status); bound by the installer at start-up. Must not throw.
extern Hook<void(const std::string& message)> progressPublisher;

void emitProgress(const std::string& message);

// A printf-style formatted progress line: console, agent log, setup status.
template <typename... Args>
void progress(std::string_view format, const Args&... args) {
  emitProgress(fmt::sprintf(format, args...));
}

}  // namespace tarvo
