// The three companions of a media node: ComfyUI on 127.0.0.1:8188, the media
// worker on 127.0.0.1:18782 and the cloudflared quick tunnel to the worker.
// Supervised by polling: each call starts whichever is missing or has ended.
// They end with the service (a stop ends them; a successor ends what a killed
// service left), so a restart never finds a second set on the taken ports.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/process.hpp"

namespace tarvo {

inline constexpr const char* comfyListenAddress = "127.0.0.1";
inline constexpr const char* comfyPort = "8188";
inline constexpr const char* mediaWorkerPort = "18782";

void startMediaProcessesIfNeeded();

// What every companion's environment gets beside what the platform gives
// its account: TEMP, TMP and TMPDIR in the companions' temporary folder and
// the media stack's caches in their cache folder, both writable by them.
std::vector<std::pair<std::string, std::string>> companionEnvironment();

// ComfyUI's command-line arguments after the interpreter.
std::vector<std::string> comfyArguments();

// Ends the companions that the record of a service that is gone names, each
// only while its id and start stamp still match; once per process.
void endLeftoverMediaCompanions();

// The companions that the service's record names and that still run (their
// start stamps unchanged), by name ("comfyui", "worker", "cloudflared") with
// their process ids: what another process, such as the owner's diagnosis,
// can learn of them.
std::map<std::string, std::int64_t> recordedMediaCompanions();

// Whether the worker's port is held by the worker this service started;
// otherwise logs "media_port_taken: PORT held by PID" (once per change) and
// the tunnel must not be registered, since what answers there is not ours.
bool mediaWorkerOwnsItsPort();

// The same for ComfyUI's port and the ComfyUI this service started: what
// answers there is told what to do only while this holds.
bool comfyOwnsItsPort();

// Kills the running worker (its script changed); the next call starts the new one.
void stopMediaWorkerForRestart();

// Ends all three and starts none afterwards: the service is stopping.
void stopMediaProcesses();

// Reads cloudflared's output until it ends, keeping "tunnel_url.txt" at the
// latest tunnel address.
void scanCloudflaredOutput(platform::OutputPipe& output);

// The first quick-tunnel address in the line.
std::optional<std::string> findTunnelURL(std::string_view line);

// The font file for video titles, or empty.
std::string ffmpegFontPath();

}  // namespace tarvo
