// Hardware probes. They never fail: each falls back to a fixed value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvo {

inline constexpr const char* gpuUnavailable = "not_detected_or_nvidia_smi_unavailable";
inline constexpr const char* gpuNotDetected = "not_detected";

// At most 512 bytes of nvidia-smi's per-GPU lines, or one of the words above.
std::string gpuStatus();
// The status text made of nvidia-smi's output: trimmed, valid UTF-8, at most
// 512 bytes cut at a character boundary, or "not_detected" when empty.
std::string gpuStatusText(std::string_view output);

// One card of a status text: nvidia-smi's name, its total memory in MB (0
// when the line carries no sane figure) and its utilisation in percent, the
// fourth column (-1 when the line carries none: "[N/A]" on some cards).
struct GPUCard {
  std::string name;
  std::int64_t memoryMB = 0;
  int utilisation = -1;
};
std::vector<GPUCard> gpuCards(std::string_view gpuText);

// Total GPU memory in MB over all GPU lines of a status text (0 when none).
std::int64_t vramMBFromGPU(std::string_view gpuText);

// Memory in MB of the largest single GPU of a status text (0 when none).
std::int64_t maxSingleGPUVRAMMB(std::string_view gpuText);

// Video generation needs one GPU with at least this much memory.
inline constexpr std::int64_t minVideoGenerationVRAMMB = 8192;
inline bool videoGenerationEligible(std::int64_t maxSingleGPUMB) {
  return maxSingleGPUMB >= minVideoGenerationVRAMMB;
}

// Total and available physical memory in MB; (0, 0) when unknown.
std::pair<std::int64_t, std::int64_t> memoryStatusMB();

// MB free to the calling account on the volume of the path; 0 when unknown.
std::int64_t freeDiskSpaceMB(const std::string& path);

// The root that the disk query asks about: the volume (drive letter or UNC
// share, as platform::volumeName gives it for the path) followed by a
// separator, or the path itself when it names none.
std::string diskQueryRoot(const std::string& path, const std::string& volume);

}  // namespace tarvo
