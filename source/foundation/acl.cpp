#include "foundation/acl.hpp"

#include "foundation/files.hpp"
#include "foundation/paths.hpp"

namespace tarvo {

namespace {

constexpr int dataRootGrantSeconds = 12;
constexpr int exactFileSeconds = 15;

}  // namespace

std::string icaclsGrant(const char* account, const char* rights, bool inherited) {
  return std::string(account) + (inherited ? ":(OI)(CI)" : ":") + rights;
}

Args dataRootGrantArgs(const std::string& path) {
  return {path,
          "/inheritance:r",
          "/grant:r",
          icaclsGrant(localSystemSid, "F", true),
          icaclsGrant(administratorsSid, "F", true),
          icaclsGrant(localServiceSid, "M", true)};
}

Args takeOwnershipArgs(const std::string& path) {
  return {"/F", path, "/A", "/R", "/D", "Y"};
}

Args resetTreeArgs(const std::string& path) {
  return {path, "/reset", "/T", "/C"};
}

Args grantTreeArgs(const std::string& path) {
  Args args = dataRootGrantArgs(path);
  args.emplace_back("/T");
  return args;
}

Args exactFileGrantArgs(const std::string& path) {
  return {path, "/grant:r", icaclsGrant(localSystemSid, "F", false),
          icaclsGrant(administratorsSid, "F", false), icaclsGrant(localServiceSid, "M", false)};
}

Args serviceOnlyGrantArgs(const std::string& path, const char* serviceRights, bool inherited) {
  std::string service = std::string("NT SERVICE\\") + serviceName;
  return {path,
          "/inheritance:r",
          "/grant:r",
          icaclsGrant(localSystemSid, "F", false),
          icaclsGrant(administratorsSid, "F", false),
          icaclsGrant(service.c_str(), serviceRights, inherited)};
}

Status ensureDataFolders() {
  for (const std::string& folder : {appRoot(), stateDir(), configDir(), modelDir()}) {
    if (auto made = createPrivateFolders(folder); !made) return made;
  }
  if (auto granted = mustCmdRetry(aclAttempts, dataRootGrantSeconds, "icacls.exe",
                                  dataRootGrantArgs(appRoot()));
      !granted) {
    return granted;
  }
  return securePerFolderACL({stateDir(), configDir(), modelDir()});
}

Status securePerFolderACL(const std::vector<std::string>& paths) {
  return securePerFolderACLTimeout(30, 30, 12, paths);
}

Status securePerFolderACLTimeout(int takeownSeconds, int resetSeconds, int grantSeconds,
                                 const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    if (auto step =
            mustCmdRetry(aclAttempts, takeownSeconds, "takeown.exe", takeOwnershipArgs(path));
        !step) {
      return step;
    }
    if (auto step = mustCmdRetry(aclAttempts, resetSeconds, "icacls.exe", resetTreeArgs(path));
        !step) {
      return step;
    }
    if (auto step = mustCmdRetry(aclAttempts, grantSeconds, "icacls.exe", grantTreeArgs(path));
        !step) {
      return step;
    }
  }
  return {};
}

Status secureExactFiles(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    if (!fileExists(path)) continue;
    if (auto step =
            mustCmdRetry(aclAttempts, exactFileSeconds, "icacls.exe", exactFileGrantArgs(path));
        !step) {
      return step;
    }
  }
  return {};
}

}  // namespace tarvo
