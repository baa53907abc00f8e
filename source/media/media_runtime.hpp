// The media runtime of a node with a large enough NVIDIA GPU: provisioned once
// in the background, backed off after a failure, then handed to the process
// starter and the extras on every call.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/printf.h>

#include "platform/error.hpp"

namespace tarvo {

inline constexpr std::int64_t minImageGenerationVRAMMB = 4096;
inline constexpr auto mediaSetupBackoffWindow = std::chrono::minutes(10);

inline bool imageGenerationEligible(std::int64_t maxSingleGPUMB) {
  return maxSingleGPUMB >= minImageGenerationVRAMMB;
}

// Started after every acknowledged heartbeat with the largest single GPU's
// memory in MB; the outcome goes to the agent log.
void ensureMediaRuntime(std::int64_t maxSingleGPUMB);

Status ensureMediaFolders();
Status ensureComfyUI();
Status ensureComfyVenvAndTorch();
Status ensureImageCheckpoint();
Status ensureMediaWorkerAssets();
Status ensureCloudflared();

// Whether cloudflared is the very file that was installed: its digest equals
// the recorded one. Otherwise logs "cloudflared_changed_on_disk", deletes it
// and its record (the extras fetch it again) and says false.
bool cloudflaredIntact();

// A back-off record: active while now is before the instant it holds.
bool backoffActive(const std::string& path);
void setBackoff(const std::string& path, std::chrono::minutes window);

bool mediaSetupBackoffActive();
void setMediaSetupBackoff();
void clearMediaSetupBackoff();

// Printed as "\n[Tarvo] <message>\n" and appended to the agent log; unlike a
// progress line it never reaches the setup window.
void emitMediaProgress(const std::string& message);
template <typename... Args>
void mediaProgress(std::string_view format, const Args&... args) {
  emitMediaProgress(fmt::sprintf(format, args...));
}

void logThrottledMediaOff();

// The carried worker script and templates.
std::string_view mediaWorkerScript();
std::string_view mediaImageWorkflowJSON();
std::string_view mediaProImageWorkflowJSON();
std::string_view mediaVideoWorkflowJSON();
std::string_view mediaMusicWorkflowJSON();

}  // namespace tarvo
