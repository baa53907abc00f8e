// The setup window's side of the channel: its requests, its ready marker and
// the status reader that keeps the last status that parsed.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "service/claim_poll.hpp"
#include "setup_ui/setup_status.hpp"

namespace tarvo {

inline constexpr auto setupStatusPollInterval = std::chrono::milliseconds(750);
inline constexpr int setupReadyMarkerAttempts = 20;
inline constexpr auto setupReadyMarkerRetry = std::chrono::milliseconds(100);

// The state folder named on the window's command line; set before any task
// of the window starts.
extern std::string setupUIStateDir;

// The last status that parsed, for the window's thread; the status reader
// writes it under the write lock, readers take the read lock.
extern setupPublicStatus setupSnapshot;
extern bool setupSnapshotValid;
extern std::shared_mutex setupSnapshotLock;

// Closed once, through stopSetupPoller, when the window goes.
extern StopQueue setupStopPoller;
extern std::once_flag setupStopPollerOnce;

void stopSetupPoller();

// Writes one request into setupUIStateDir through its scratch file; a later
// request of the same name replaces an unhandled earlier one.
Status setupWriteRequest(std::string_view name, const std::string& value);

// Up to setupReadyMarkerAttempts tries, setupReadyMarkerRetry apart, to write
// the current time into the ready marker; the last error when all failed.
Status setupWriteReadyMarker();

// Reads the status document at once and then every setupStatusPollInterval
// until `stop` is closed. Each new document that decodes becomes the
// snapshot, and then onStatus is called (on this task). A document that does
// not decode is not remembered, so the next tick tries it again.
void setupPollStatus(StopQueue& stop, const std::function<void()>& onStatus);

// A copy of the snapshot, or nothing before the first status parsed.
std::optional<setupPublicStatus> setupReadSnapshot();

}  // namespace tarvo
