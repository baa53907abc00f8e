#include "foundation/hardware.hpp"

#include "foundation/command_runner.hpp"
#include "foundation/text.hpp"

namespace tarvo {

namespace {
constexpr int gpuQuerySeconds = 4;
constexpr std::size_t gpuTextLimit = 512;
}  // namespace

std::string gpuStatus() {
  CommandResult result = runCmd(gpuQuerySeconds, "nvidia-smi.exe",
                                {"--query-gpu=name,memory.total,memory.used,utilization.gpu",
                                 "--format=csv,noheader,nounits"});
  if (result.error) return gpuUnavailable;
  std::string text(trimSpace(result.output));
  if (text.size() > gpuTextLimit) text.resize(gpuTextLimit);
  if (text.empty()) return gpuNotDetected;
  return text;
}

}  // namespace tarvo
