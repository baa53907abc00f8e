// The local heartbeat file that the installer and the status box read, and
// the install identity that names this installation in it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "build_settings.hpp"
#include "foundation/time_format.hpp"

namespace tarvo {

inline constexpr const char* agentVersion = TARVO_AGENT_VERSION;
inline constexpr const char* heartbeatSchema = "1.3";

struct identity {
  std::string InstallID;
  std::string CreatedUTC;
};

struct state {
  std::string Schema;
  std::string Version;
  std::string Mode;
  std::string UTC;
  std::string Computer;
  std::string InstallID;
  std::int64_t LogicalCPU = 0;
  std::string Ollama;
  std::string GPU;
  bool RemoteEnrolled = false;
  bool JobsEnabled = false;
  std::string WalletProvider;
  std::string WalletStatus;
  // "" while working; "owner_gpu", "owner_program" or "outside_work_hours"
  // while the node stands aside for the computer's owner.
  std::string Paused;
};

std::string serializeIdentity(const identity& record);
std::optional<identity> parseIdentity(std::string_view text);

std::string serializeState(const state& record);
std::optional<state> parseState(std::string_view text);

// Reads and parses the heartbeat file; nullopt when missing or unreadable.
std::optional<state> readHeartbeatFile();

// The install id from identity.json, created (12 random bytes as hex) when
// the file is missing or its id is not exactly 24 bytes; "unavailable" when
// the random source fails.
std::string getIdentity();

// Replaces heartbeat.json with the record through its ".tmp" scratch file.
void writeHeartbeat(const state& record);

// The record as the service would write it now (probes included).
state collectHeartbeat(const std::string& installID);

}  // namespace tarvo
