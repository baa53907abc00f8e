// The administrator-issued invitation ("node.json" in the config folder) that
// admits a node to a bridge server on a private network, and its import by
// the installer.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace tarvo {

inline constexpr const char* invitationNodeID = "tarvo-node-003";
inline constexpr const char* invitationFileName = "tarvo-node-003.json";
inline constexpr std::size_t minInvitationTokenLength = 32;

struct invitation {
  bool Enabled = false;
  bool EnableJobs = false;
  std::string NodeID;
  std::string BridgeURL;
  std::string NodeToken;  // a secret: never logged, shown or put in an error
};

// https, port 8443 given, no user information, path, query or fragment, and
// a host under the build's private DNS suffix that is longer than it.
bool isSecureURL(std::string_view text);

// The stored invitation: a read or parse error unchanged, "invalid node
// invitation" when it breaks a rule ("enabled" is not one of them).
Result<invitation> loadInvitation();
bool inviteAvailable();
bool inviteJobsEnabled();

// Imports "tarvo-node-003.json" from beside the running executable, else from
// the owner's Downloads folder: the first readable candidate decides.
Status importExistingInvitation();

}  // namespace tarvo
