#include "setup_ui/window_channel.hpp"

#include <algorithm>
#include <thread>

#include "foundation/atomic_file.hpp"
#include "foundation/files.hpp"
#include "foundation/time_format.hpp"
#include "platform/file.hpp"
#include "setup_ui/setup_channel.hpp"

namespace tarvo {

std::string setupUIStateDir;
setupPublicStatus setupSnapshot;
bool setupSnapshotValid = false;
std::shared_mutex setupSnapshotLock;
StopQueue setupStopPoller;
std::once_flag setupStopPollerOnce;

void stopSetupPoller() {
  std::call_once(setupStopPollerOnce, [] { closeStop(setupStopPoller); });
}

Status setupWriteRequest(std::string_view name, const std::string& value) {
  return writeFileAtomic(setupRequestPathIn(setupUIStateDir, name), setupScratchSuffix, value);
}

Status setupWriteReadyMarker() {
  const std::string marker = setupReadyMarkerPathIn(setupUIStateDir);
  Status written;
  for (int attempt = 0; attempt < setupReadyMarkerAttempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(setupReadyMarkerRetry);
    // Whole or not at all: whoever sees the marker can read its time.
    written =
        writeFileAtomic(marker, setupScratchSuffix, rfc3339(std::chrono::system_clock::now()));
    if (written) break;
  }
  return written;
}

void setupPollStatus(StopQueue& stop, const std::function<void()>& onStatus) {
  const std::string path = setupStatusPathIn(setupUIStateDir);
  std::string adopted;
  bool adoptedAny = false;
  auto due = std::chrono::steady_clock::now();
  while (true) {
    auto bytes = readFileCapped(path, setupStatusReadLimit);
    if (bytes && !(adoptedAny && *bytes == adopted)) {
      setupPublicStatus status;
      if (decodeSetupStatus(*bytes, status)) {
        {
          std::unique_lock lock(setupSnapshotLock);
          setupSnapshot = std::move(status);
          setupSnapshotValid = true;
        }
        adopted = std::move(*bytes);
        adoptedAny = true;
        if (onStatus) onStatus();
      }
    }
    // Like a ticker: a slow tick delays the next one, it never causes a burst.
    due = std::max(due + setupStatusPollInterval, std::chrono::steady_clock::now());
    std::unique_lock lock(stop.mu);
    if (stop.changed.wait_until(lock, due, [&] { return stop.closed; })) return;
  }
}

std::optional<setupPublicStatus> setupReadSnapshot() {
  std::shared_lock lock(setupSnapshotLock);
  if (!setupSnapshotValid) return std::nullopt;
  return setupSnapshot;
}

}  // namespace tarvo
