// The coordinator identity store ("cloud.json"): reads, saves, recovery.
#include "coordinator/cloud_state.hpp"

#include <chrono>
#include <functional>
#include <mutex>

#include "coordinator/cloud_hooks.hpp"
#include "foundation/acl.hpp"
#include "foundation/agent_log.hpp"
#include "foundation/atomic_file.hpp"
#include "foundation/digest.hpp"
#include "foundation/files.hpp"
#include "foundation/json_read.hpp"
#include "foundation/paths.hpp"
#include "platform/file.hpp"
#include "platform/file_lock.hpp"
#include "platform/random.hpp"

namespace tarvo {

namespace {

// Far above any real identity; a larger file is damaged, not an identity.
constexpr std::size_t cloudFileCap = 1 << 20;
constexpr int cloudACLSeconds = 12;
// A save takes milliseconds plus two icacls runs of at most 12 s each; a
// holder that keeps the lock far longer than that is hung, not busy.
constexpr auto cloudLockPatience = std::chrono::seconds(60);

// Serialises this process's saves, so its threads queue here rather than
// polling the lock file.
std::mutex cloudFileLock;

std::string cloudLockFile() {
  return joinPath({configDir(), "cloud.lock"});
}

// The installer, the setup requests it serves and the service all save and
// recover the identity: every save and every recovery happens under this one
// lock, so no process can move or set aside another's file in progress.
struct CloudStoreLock {
  std::unique_lock<std::mutex> local;
  platform::FileLock shared;
};

Result<CloudStoreLock> lockCloudStore() {
  CloudStoreLock held{std::unique_lock(cloudFileLock), {}};
  if (auto created = createPrivateFolders(configDir()); !created) return fail(created.error());
  auto shared = platform::lockFile(cloudLockFile(), cloudLockPatience);
  if (!shared) return fail(wrap(shared.error(), "locking the cloud configuration"));
  held.shared = std::move(*shared);
  return held;
}

std::unexpected<Error> invalidCloud() {
  return fail(std::string(invalidCloudConfiguration), ErrorKind::invalidData);
}

std::string unixNanos() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

Result<std::string> readCloudBytes(const std::string& path) {
  return readFileCapped(path, cloudFileCap);
}

Result<cloudState> parseAndValidate(std::string_view bytes) {
  auto state = parseCloudState(bytes);
  if (!state) return state;
  if (auto valid = validateCloudState(&*state); !valid) return fail(valid.error());
  return state;
}

}  // namespace

Status validateCloudState(const cloudState* state) {
  if (state == nullptr) return invalidCloud();
  if (state->NodeID.size() < 11 || !state->NodeID.starts_with("tarvo-node-")) {
    return invalidCloud();
  }
  if (state->Token.size() < 48) return invalidCloud();
  return {};
}

std::string serializeCloudState(const cloudState& state) {
  json::OrderedJson document = {
      {"node_id", state.NodeID},
      {"token", state.Token},
      {"approved", state.Approved},
      {"wallet_state", state.WalletState},
      {"owner_email", state.OwnerEmail},
      {"masked_email", state.MaskedEmail},
      {"resends_remaining", state.ResendsRemaining},
      {"expires_minutes", state.ExpiresMinutes},
  };
  return json::indented(document);
}

Result<cloudState> parseCloudState(std::string_view bytes) {
  auto document = json::parse(bytes);
  if (!document || !document->is_object()) {
    return fail("cloud configuration is not a JSON object", ErrorKind::invalidData);
  }
  cloudState state;
  bool typed = json::readString(*document, "node_id", state.NodeID) &&
               json::readString(*document, "token", state.Token) &&
               json::readBool(*document, "approved", state.Approved) &&
               json::readString(*document, "wallet_state", state.WalletState) &&
               json::readString(*document, "owner_email", state.OwnerEmail) &&
               json::readString(*document, "masked_email", state.MaskedEmail) &&
               json::readInt(*document, "resends_remaining", state.ResendsRemaining) &&
               json::readInt(*document, "expires_minutes", state.ExpiresMinutes);
  if (!typed)
    return fail("cloud configuration has a field of the wrong type", ErrorKind::invalidData);
  return state;
}

std::string cloudFile() {
  return joinPath({configDir(), "cloud.json"});
}

bool hasCloudConfigFile() {
  auto live = pathExists(cloudFile());
  if (live && *live) return true;
  auto scratch = pathExists(cloudFile() + ".new");
  return scratch && *scratch;
}

Result<cloudState> cloudConfig() {
  auto bytes = readCloudBytes(cloudFile());
  if (!bytes && is(bytes.error(), ErrorKind::notFound)) {
    if (auto recovered = recoverCloudConfigFromTemp(); !recovered) return fail(recovered.error());
    bytes = readCloudBytes(cloudFile());
  }
  if (!bytes) return fail(bytes.error());
  return parseAndValidate(*bytes);
}

bool cloudConfigured() {
  return cloudConfig().has_value();
}

namespace {

// Recovery proper; the caller holds the store lock.
Status recoverLocked() {
  std::string live = cloudFile();
  auto present = pathExists(live);
  if (!present) return fail(present.error());
  if (*present) return {};
  std::string scratch = live + ".new";
  auto bytes = readCloudBytes(scratch);
  if (!bytes) {
    if (is(bytes.error(), ErrorKind::notFound)) return {};
    return fail(bytes.error());
  }
  if (!parseAndValidate(*bytes)) {
    return fail("stale cloud temporary file is invalid", ErrorKind::invalidData);
  }
  // Every save finishes under the lock, so a scratch file found here was left
  // by an interrupted one, or planted: in a folder where other accounts may
  // create files, it could carry someone else's identity and token.
  auto open = platform::othersMayWrite(configDir());
  if (!open) return fail(open.error());
  if (*open) {
    appendLog("cloud_stale_temp_untrusted");
    return fail("stale cloud temporary file lies in a folder that others may write",
                ErrorKind::accessDenied);
  }
  if (auto secured = cloudACL(scratch, false); !secured) return secured;
  if (auto moved = moveFileAtomic(scratch, live, false); !moved) return moved;
  appendLog("cloud_config_recovered_from_stale_temp");
  return {};
}

}  // namespace

Status recoverCloudConfigFromTemp() {
  // Nothing to recover needs no lock: a node without any identity file (or a
  // status box run by a user who may not create files there) never makes the
  // lock file.
  std::string live = cloudFile();
  auto present = pathExists(live);
  if (!present) return fail(present.error());
  if (*present) return {};
  auto scratch = pathExists(live + ".new");
  if (!scratch) return fail(scratch.error());
  if (!*scratch) return {};
  auto held = lockCloudStore();
  if (!held) return fail(held.error());
  return recoverLocked();
}

Status writeCloudTemp(const std::string& path, std::string_view bytes) {
  if (auto written = platform::writeNewFile(path, bytes); !written) return written;
  if (auto secured = cloudACL(path, false); !secured) return secured;
  return verifyCloudFile(path, bytes);
}

Status verifyCloudFile(const std::string& path, std::string_view expected) {
  auto bytes = readCloudBytes(path);
  if (!bytes) return fail(bytes.error());
  if (sha256Hex(*bytes) != sha256Hex(expected)) {
    return fail("cloud file verification failed", ErrorKind::invalidData);
  }
  if (auto state = parseAndValidate(*bytes); !state) return fail(state.error());
  return {};
}

Status archiveStaleCloudTemp(const std::string& path) {
  auto present = pathExists(path, false);
  if (!present) return fail(present.error());
  if (!*present) return {};
  std::string archived = path + ".stale-" + unixNanos();
  if (auto moved = moveFileAtomic(path, archived, true); !moved) return moved;
  if (auto secured = cloudACL(archived, false); !secured) return secured;
  appendLog("cloud_stale_temp_archived");
  return {};
}

namespace {

// The save proper; the caller holds the store lock.
Status saveLocked(const cloudState& state) {
  if (auto valid = validateCloudState(&state); !valid) return valid;

  std::string live = cloudFile();
  auto present = pathExists(live);
  if (!present) return fail(present.error());
  if (!*present) {
    if (auto recovered = recoverLocked(); !recovered) return recovered;
  }

  std::string bytes = serializeCloudState(state);
  std::string prior;
  if (auto read = readCloudBytes(live)) {
    prior = std::move(*read);
  } else if (!is(read.error(), ErrorKind::notFound)) {
    return fail(read.error());
  }

  if (!prior.empty()) {
    auto current = parseAndValidate(prior);
    if (!current) {
      return fail("existing cloud configuration cannot be backed up safely",
                  ErrorKind::invalidData);
    }
    if (current->NodeID != state.NodeID || current->Token != state.Token) {
      return fail("cloud identity replacement refused");
    }
  }

  std::string scratch = live + ".new";
  if (auto archived = archiveStaleCloudTemp(scratch); !archived) return archived;
  if (auto written = writeCloudTemp(scratch, bytes); !written) return written;

  if (!prior.empty()) {
    std::string backup = live + ".backup";
    std::string backupScratch = backup + ".new-" + unixNanos();
    if (auto written = writeCloudTemp(backupScratch, prior); !written) return written;
    if (auto moved = moveFileAtomic(backupScratch, backup, true); !moved) return moved;
    if (auto secured = cloudACL(backup, false); !secured) return secured;
  }

  if (auto moved = moveFileAtomic(scratch, live, true); !moved) return moved;
  return cloudACL(live, false);
}

}  // namespace

Status saveCloud(const cloudState& state) {
  if (auto valid = validateCloudState(&state); !valid) return valid;
  auto held = lockCloudStore();
  if (!held) return fail(held.error());
  return saveLocked(state);
}

Result<cloudState> updateCloud(const std::string& nodeID,
                               const std::function<void(cloudState&)>& change) {
  auto held = lockCloudStore();
  if (!held) return fail(held.error());
  if (auto recovered = recoverLocked(); !recovered) return fail(recovered.error());
  auto bytes = readCloudBytes(cloudFile());
  if (!bytes) return fail(bytes.error());
  auto current = parseAndValidate(*bytes);
  if (!current) return current;
  // The step talked to the coordinator about one identity; if a fresh
  // enrollment replaced it meanwhile, its answer does not belong to this one.
  if (current->NodeID != nodeID) return fail("cloud identity changed during the request");
  cloudState updated = *current;
  change(updated);
  if (serializeCloudState(updated) == *bytes) return updated;
  if (auto saved = saveLocked(updated); !saved) return fail(saved.error());
  return updated;
}

std::string cloudConfigErrorCode(const Error& error) {
  if (is(error, ErrorKind::notFound)) return "not_found";
  if (is(error, ErrorKind::accessDenied)) return "access_denied";
  return "invalid_or_unreadable";
}

Result<std::string> randomHex(std::size_t n) {
  auto bytes = platform::secureRandomBytes(n);
  if (!bytes) return fail(bytes.error());
  return hexLower(bytes->data(), bytes->size());
}

Args cloudACLArguments(const std::string& path, bool directory) {
  return serviceOnlyGrantArgs(path, "M", directory);
}

Status secureCloudACL(const std::string& path, bool directory) {
  return mustCmd(cloudACLSeconds, "icacls.exe", cloudACLArguments(path, directory));
}

Status ensureCloudConfigDirectoryACL() {
  if (auto created = createPrivateFolders(configDir()); !created) return created;
  return cloudACL(configDir(), true);
}

}  // namespace tarvo
