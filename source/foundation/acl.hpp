// Access-control recipes that lock the data root down to Local System and the
// Administrators, with read access for Local Service (the account the media
// companions run as), applied through icacls and the security API.
#pragma once

#include <string>
#include <vector>

#include "foundation/command_runner.hpp"

namespace tarvo {

inline constexpr int aclAttempts = 5;

// The accounts of every recipe, as icacls takes a SID ("*" and the SID).
inline constexpr const char* localSystemSid = "*S-1-5-18";
inline constexpr const char* administratorsSid = "*S-1-5-32-544";
inline constexpr const char* localServiceSid = "*S-1-5-19";

// One grant of an icacls argument list: the account, ":" and the rights,
// "(OI)(CI)" in front when folders pass it on ("*S-1-5-18:(OI)(CI)F").
std::string icaclsGrant(const char* account, const char* rights, bool inherited);

// The argument lists of the recipes, exactly as the tools receive them.
Args dataRootGrantArgs(const std::string& path);
Args resetTreeArgs(const std::string& path);
Args grantTreeArgs(const std::string& path);
Args exactFileGrantArgs(const std::string& path);
// Only the system, the administrators and the service's own account (with
// serviceRights, passed on to what a folder holds when inherited), nothing
// inherited from above: the recipe of the files that hold a secret.
Args serviceOnlyGrantArgs(const std::string& path, const char* serviceRights, bool inherited);

// Makes the Administrators the owner of the folder and everything below it
// through the security API (takeown.exe wants the word for "yes" of the
// language Windows speaks). Up to `attempts` tries, each bounded by
// `seconds`; failures read "takeown.exe failed: <cause>" as they always did.
Status takeOwnership(int attempts, int seconds, const std::string& path);

// Whether the folder, what lies above it and everything below it can be
// changed by the system and the administrators alone (below the companion
// folders also by the companions' account). The error names the first
// item that fails and why.
Status checkOwnedTree(const std::string& root, const std::vector<std::string>& companionFolders);

// Creates the data root, state, config and model folders and secures them.
Status ensureDataFolders();

Status securePerFolderACL(const std::vector<std::string>& paths);
Status securePerFolderACLTimeout(int takeownSeconds, int resetSeconds, int grantSeconds,
                                 const std::vector<std::string>& paths);
Status secureExactFiles(const std::vector<std::string>& paths);

}  // namespace tarvo
