// Which installation stage and phase a progress line stands for.
#pragma once

#include <string_view>

namespace tarvo {

inline constexpr std::string_view setupPhaseRunning = "running";
inline constexpr std::string_view setupPhaseWaiting = "waiting";
inline constexpr std::string_view setupPhaseReady = "ready";
inline constexpr std::string_view setupPhaseError = "error";

struct setupStageStep {
  int Stage = 0;           // 0: no advance
  std::string_view Phase;  // empty: unchanged
};

// The first rule that matches the upper-cased line decides, so an error word
// outranks a step number in the same line, and a model line is never an error.
setupStageStep setupStageForMessage(std::string_view message);

}  // namespace tarvo
