// The node's coordinator identity on disk ("cloud.json") and the protections
// around it: a scratch copy read back before it goes live, a backup of the
// previous version, recovery of an interrupted write, refusal to swap one
// identity for another, and permissions for the system and the service only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "foundation/command_runner.hpp"
#include "platform/error.hpp"

namespace tarvo {

struct cloudState {
  std::string NodeID;
  std::string Token;  // a secret: never logged, shown or put in an error
  bool Approved = false;
  std::string WalletState;
  std::string OwnerEmail;
  std::string MaskedEmail;
  std::int64_t ResendsRemaining = 0;
  std::int64_t ExpiresMinutes = 0;
};

inline constexpr std::string_view invalidCloudConfiguration = "invalid cloud configuration";

Status validateCloudState(const cloudState* state);

// The file form: two-space indent, every key in declaration order, no
// trailing newline.
std::string serializeCloudState(const cloudState& state);
// Unknown keys ignored, missing keys zero. The error never quotes the bytes,
// since they hold the token.
Result<cloudState> parseCloudState(std::string_view bytes);

std::string cloudFile();
bool hasCloudConfigFile();

// The validated identity. A missing identity is the not-found error itself
// (kind notFound), so callers can tell "no identity yet" from "damaged".
Result<cloudState> cloudConfig();
bool cloudConfigured();

// Saves and recoveries of the identity are serialised across processes (a
// lock file in the config folder), so the installer, the setup requests and
// the service never undo or set aside each other's work.
Status saveCloud(const cloudState& state);

// For a step that learnt something from the coordinator: re-reads the stored
// identity under the lock, lets `change` set only the fields the step owns and
// saves the result, so values that another process saved while the request
// was under way are kept. Fails when the stored node id is no longer nodeID.
// Returns the record as stored.
Result<cloudState> updateCloud(const std::string& nodeID,
                               const std::function<void(cloudState&)>& change);

Status recoverCloudConfigFromTemp();
Status writeCloudTemp(const std::string& path, std::string_view bytes);
Status verifyCloudFile(const std::string& path, std::string_view expected);
Status archiveStaleCloudTemp(const std::string& path);

// "not_found", "access_denied" or "invalid_or_unreadable".
std::string cloudConfigErrorCode(const Error& error);

// 2n lower-case hex digits from n bytes of the system's secure random source.
Result<std::string> randomHex(std::size_t n);

Args cloudACLArguments(const std::string& path, bool directory);
Status secureCloudACL(const std::string& path, bool directory);
Status ensureCloudConfigDirectoryACL();

}  // namespace tarvo
