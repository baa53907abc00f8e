// The status box: service state, local heartbeat and the coordinator
// identity's enrollment and wallet summaries.
#include "installer/status_report.hpp"

#include <fmt/printf.h>

#include <chrono>

#include "coordinator/cloud.hpp"
#include "foundation/command_runner.hpp"
#include "foundation/paths.hpp"
#include "installer/diagnosis.hpp"

namespace tarvo {

namespace {
constexpr auto freshPast = std::chrono::seconds(90);
constexpr auto freshFuture = std::chrono::seconds(10);

const char* boolText(bool value) {
  return value ? "true" : "false";
}
}  // namespace

bool freshHeartbeat(SystemTime now, const state& heartbeat) {
  auto stamp = parseRfc3339(heartbeat.UTC);
  if (!stamp) return false;
  auto age = now - *stamp;
  return age >= -freshFuture && age <= freshPast;
}

std::string statusText() {
  if (!existsService(serviceName)) return "Tarvo Node Service is NOT installed.";
  const bool running = serviceIsRunning(serviceName);

  const auto heartbeat = readHeartbeatFile();
  const bool fresh = heartbeat && freshHeartbeat(std::chrono::system_clock::now(), *heartbeat);
  std::string note = "Waiting for first local heartbeat";
  if (heartbeat) {
    note = fmt::sprintf("Last heartbeat (UTC): %s\nOllama: %s\nGPU: %s", heartbeat->UTC,
                        heartbeat->Ollama, heartbeat->GPU);
  }
  // The owner reads why the node stands aside in their own language, as in
  // the diagnosis.
  if (fresh && !heartbeat->Paused.empty()) {
    note += "\n" +
            diagnosisSays(ownerPauseLine(readOwnerPause(heartbeat->Paused)), diagnosisLanguage());
  }
  // Downloads of several gigabytes take hours; the owner sees they move.
  if (auto downloads =
          mediaDownloadsStatusLine(mediaDownloadsUnderWay(std::chrono::system_clock::now()));
      !downloads.empty()) {
    note += "\n" + downloads;
  }
  nodeFlags flags = nodeRuntimeFlags();
  bool enrolled = flags.enrolled;
  bool jobs = flags.jobsEnabled;
  // The running service keeps the real flags in its memory; its fresh
  // heartbeat speaks for it.
  if (fresh) {
    enrolled = heartbeat->RemoteEnrolled;
    jobs = heartbeat->JobsEnabled;
  }
  const std::string wallet = nodeWalletStatus();
  return fmt::sprintf(
      "Service: %s\nStatus: %s\n\n%s\n\nTarvo account enrollment: %s\nPublic AI jobs enabled: "
      "%s\nTarvo Wallet link status: %s\nNode identity is stored locally; wallet keys are NOT on "
      "this PC.",
      serviceName, running ? "Running" : "Stopped", note, boolText(enrolled), boolText(jobs),
      wallet);
}

}  // namespace tarvo
