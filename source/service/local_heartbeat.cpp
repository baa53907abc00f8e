// The local heartbeat file and the install identity (identity.json), not the
// coordinator identity of cloud.json.
#include "service/local_heartbeat.hpp"

#include <chrono>

#include "coordinator/cloud.hpp"
#include "foundation/agent_log.hpp"
#include "foundation/atomic_file.hpp"
#include "foundation/digest.hpp"
#include "foundation/files.hpp"
#include "foundation/hardware.hpp"
#include "foundation/json_read.hpp"
#include "foundation/paths.hpp"
#include "inference/ollama_probe.hpp"
#include "platform/env.hpp"
#include "platform/file.hpp"
#include "platform/random.hpp"

namespace tarvo {

namespace {

constexpr std::size_t installIDBytes = 12;
constexpr std::size_t heartbeatReadCap = 1 << 20;

// Captured once: the count of processors available when the service started.
int startupLogicalCpu() {
  static const int count = platform::logicalCpuCount();
  return count;
}

}  // namespace

std::string serializeIdentity(const identity& record) {
  json::OrderedJson document;
  document["install_id"] = record.InstallID;
  document["created_utc"] = record.CreatedUTC;
  return json::indented(document);
}

std::optional<identity> parseIdentity(std::string_view text) {
  auto document = json::parse(text);
  if (!document || !(document->is_object() || document->is_null())) return std::nullopt;
  identity record;
  if (!json::readString(*document, "install_id", record.InstallID) ||
      !json::readString(*document, "created_utc", record.CreatedUTC)) {
    return std::nullopt;
  }
  return record;
}

std::string serializeState(const state& record) {
  json::OrderedJson document;
  document["schema"] = record.Schema;
  document["version"] = record.Version;
  document["mode"] = record.Mode;
  document["time_utc"] = record.UTC;
  document["computer"] = record.Computer;
  document["install_id"] = record.InstallID;
  document["logical_cpu"] = record.LogicalCPU;
  document["ollama"] = record.Ollama;
  document["gpu"] = record.GPU;
  document["remote_enrolled"] = record.RemoteEnrolled;
  document["jobs_enabled"] = record.JobsEnabled;
  document["wallet_provider"] = record.WalletProvider;
  document["wallet_status"] = record.WalletStatus;
  document["paused"] = record.Paused;
  return json::indented(document);
}

std::optional<state> parseState(std::string_view text) {
  auto document = json::parse(text);
  if (!document || !(document->is_object() || document->is_null())) return std::nullopt;
  const auto& d = *document;
  state r;
  bool ok = json::readString(d, "schema", r.Schema) && json::readString(d, "version", r.Version) &&
            json::readString(d, "mode", r.Mode) && json::readString(d, "time_utc", r.UTC) &&
            json::readString(d, "computer", r.Computer) &&
            json::readString(d, "install_id", r.InstallID) &&
            json::readInt(d, "logical_cpu", r.LogicalCPU) &&
            json::readString(d, "ollama", r.Ollama) && json::readString(d, "gpu", r.GPU) &&
            json::readBool(d, "remote_enrolled", r.RemoteEnrolled) &&
            json::readBool(d, "jobs_enabled", r.JobsEnabled) &&
            json::readString(d, "wallet_provider", r.WalletProvider) &&
            json::readString(d, "wallet_status", r.WalletStatus);
  if (!ok) return std::nullopt;
  // Written only by newer services: a file without it is of a node at work.
  (void)json::readString(d, "paused", r.Paused);
  return r;
}

std::optional<state> readHeartbeatFile() {
  auto text = readFileCapped(statePath(), heartbeatReadCap);
  if (!text) return std::nullopt;
  return parseState(*text);
}

std::string getIdentity() {
  if (auto text = readFileCapped(identityPath(), heartbeatReadCap)) {
    if (auto record = parseIdentity(*text); record && record->InstallID.size() == 24) {
      return record->InstallID;
    }
  }
  auto bytes = platform::secureRandomBytes(installIDBytes);
  if (!bytes) return "unavailable";
  identity record{hexLower(bytes->data(), bytes->size()),
                  rfc3339(std::chrono::system_clock::now())};
  // Written in place: only the service writes it, once, before anyone reads it.
  (void)platform::writeWhole(identityPath(), serializeIdentity(record));
  return record.InstallID;
}

state collectHeartbeat(const std::string& installID) {
  bool ollama = ollamaReady();
  state record;
  record.Schema = heartbeatSchema;
  record.Version = agentVersion;
  record.Mode = "managed_agent";
  record.UTC = rfc3339(std::chrono::system_clock::now());
  record.Computer = platform::windowsFolderVariable("COMPUTERNAME");
  record.InstallID = installID;
  record.LogicalCPU = startupLogicalCpu();
  record.Ollama = ollama ? "ready" : "not_ready";
  record.GPU = gpuStatus();
  nodeFlags flags = nodeRuntimeFlags();
  record.RemoteEnrolled = flags.enrolled;
  record.JobsEnabled = flags.jobsEnabled;
  record.WalletProvider = "Tarvo Wallet";
  record.WalletStatus = nodeWalletStatus();
  return record;
}

void writeHeartbeat(const state& record) {
  std::string text = serializeState(record);
  std::string scratch = statePath() + ".tmp";
  if (!platform::writeWhole(scratch, text)) {
    appendLog("heartbeat_write_error");
    return;
  }
  if (!moveFileAtomic(scratch, statePath(), true)) appendLog("heartbeat_rename_error");
}

}  // namespace tarvo
