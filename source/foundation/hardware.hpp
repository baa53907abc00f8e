// Hardware probes. They never fail: each falls back to a fixed value.
#pragma once

#include <string>

namespace tarvo {

inline constexpr const char* gpuUnavailable = "not_detected_or_nvidia_smi_unavailable";
inline constexpr const char* gpuNotDetected = "not_detected";

// At most 512 bytes of nvidia-smi's per-GPU lines, or one of the words above.
std::string gpuStatus();

}  // namespace tarvo
