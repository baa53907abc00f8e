// The Windows service "TarvoRealNodeV13": the service-control protocol, the
// install identity and the 15-second clock that drives everything else.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace tarvo {

inline constexpr std::uint32_t serviceWin32OwnProcess = 16;
inline constexpr std::uint32_t serviceStopped = 1;
inline constexpr std::uint32_t serviceStartPending = 2;
inline constexpr std::uint32_t serviceStopPending = 3;
inline constexpr std::uint32_t serviceRunning = 4;
inline constexpr std::uint32_t serviceAcceptStop = 1;
inline constexpr std::uint32_t serviceAcceptShutdown = 4;
inline constexpr std::uint32_t serviceControlStop = 1;
inline constexpr std::uint32_t serviceControlShutdown = 5;

inline constexpr auto serviceTickInterval = std::chrono::seconds(15);

// While a stop is under way the service reports STOP_PENDING this often, each
// time with a higher check point and a wait hint that covers the next report,
// so the service manager never sees a stop that stopped progressing.
inline constexpr auto serviceStopReportEvery = std::chrono::seconds(1);
inline constexpr std::uint32_t serviceStopWaitHintMs = 3000;
// How long a stop waits for running tasks (a heartbeat is two coordinator
// calls of 9 and 15 s) before it leaves them to end with the process.
inline constexpr auto serviceStopDrainLimit = std::chrono::seconds(30);

// A one-slot queue of empty messages: a second send while one waits is dropped.
struct StopSlot {
  std::mutex mu;
  std::condition_variable changed;
  bool full = false;
};

bool trySendStop(StopSlot& slot);

// Blocks for the life of the service.
void runService();

int serviceMain(const std::vector<std::string>& args);

std::uint32_t controlHandler(std::uint32_t control, std::uint32_t eventType, void* eventData,
                             void* context);

void setStatus(std::uint32_t current, std::uint32_t accept, std::uint32_t checkpoint,
               std::uint32_t waitHint);

// The work of one tick: the model server, the local heartbeat, the
// coordinator heartbeat task and the job task.
void serviceTick(const std::string& installID);

}  // namespace tarvo
