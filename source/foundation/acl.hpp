// Access-control recipes that lock the data root down to Local System, the
// Administrators and Local Service, applied through icacls and takeown.
#pragma once

#include <string>
#include <vector>

#include "foundation/command_runner.hpp"

namespace tarvo {

inline constexpr int aclAttempts = 5;

// The argument lists of the recipes, exactly as the tools receive them.
Args dataRootGrantArgs(const std::string& path);
Args takeOwnershipArgs(const std::string& path);
Args resetTreeArgs(const std::string& path);
Args grantTreeArgs(const std::string& path);
Args exactFileGrantArgs(const std::string& path);

// Creates the data root, state, config and model folders and secures them.
Status ensureDataFolders();

Status securePerFolderACL(const std::vector<std::string>& paths);
Status securePerFolderACLTimeout(int takeownSeconds, int resetSeconds, int grantSeconds,
                                 const std::vector<std::string>& paths);
Status secureExactFiles(const std::vector<std::string>& paths);

}  // namespace tarvo
