#include "media/media_python.hpp"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "foundation/command_runner.hpp"
#include "foundation/download.hpp"
#include "foundation/files.hpp"
#include "media/media_paths.hpp"
#include "media/media_sources.hpp"
#include "media/media_staging.hpp"
#include "platform/authenticode.hpp"
#include "platform/env.hpp"
#include "platform/file.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

namespace tarvo {

namespace {

constexpr int pythonInstallerSeconds = 300;
constexpr std::size_t installerLogTailBytes = 2000;

// The Microsoft Store's python.exe is an alias that opens the Store instead
// of running anything, and a service cannot use it.
bool storeAlias(const std::string& path) {
  std::string folded = toLower(path);
  std::replace(folded.begin(), folded.end(), '/', '\\');
  return folded.find("\\windowsapps\\") != std::string::npos;
}

std::vector<std::string> pythonRoots() {
  std::vector<std::string> roots;
  roots.push_back(platform::lookupEnv("ProgramFiles").value_or(""));
  std::string drive = platform::lookupEnv("SystemDrive").value_or("");
  if (drive.empty()) return roots;
  std::string driveRoot = drive + platform::pathSeparator;
  roots.push_back(driveRoot);
  std::vector<std::string> users;
  std::error_code error;
  for (std::filesystem::directory_iterator walk(fsPath(joinPath({driveRoot, "Users"})), error), end;
       !error && walk != end; walk.increment(error)) {
    users.push_back(pathText(walk->path().filename()));
  }
  std::sort(users.begin(), users.end());
  for (const auto& user : users) {
    std::string programs =
        joinPath({driveRoot, "Users", user, "AppData", "Local", "Programs", "Python"});
    if (std::filesystem::is_directory(fsPath(programs), error)) roots.push_back(programs);
  }
  return roots;
}

std::string installerFailureDetail(const CommandResult& run, const std::string& logPath) {
  std::string detail(trimSpace(run.output));
  if (!detail.empty()) return detail;
  detail = run.error ? run.error->text : std::string("installer failed");
  auto log = readFileCapped(logPath, 64 * 1024 * 1024);
  if (log && !trimSpace(*log).empty()) {
    std::string_view tail(*log);
    if (tail.size() > installerLogTailBytes)
      tail.remove_prefix(tail.size() - installerLogTailBytes);
    return detail + " | installer log tail: " + std::string(trimSpace(tail));
  }
  return detail + " (installer log not found at " + logPath + ")";
}

}  // namespace

Result<std::string> findPythonForMedia() {
  if (auto onPath = platform::findExecutable("python.exe"); onPath && !storeAlias(*onPath)) {
    return *onPath;
  }
  const std::vector<std::string> roots = pythonRoots();
  for (const char* version : {"Python312", "Python311", "Python310"}) {
    for (const auto& root : roots) {
      if (root.empty()) continue;
      std::string candidate = joinPath({root, version, "python.exe"});
      if (regularFileSize(candidate) >= 0) return candidate;
    }
  }
  return fail("python 3.10-3.12 not found", ErrorKind::notFound);
}

Status ensurePythonForMedia() {
  if (findPythonForMedia()) return {};
  MediaDownload source = mediaSources().pythonInstaller;
  auto staged = stageMediaProgram(source, "tarvo-python-312.exe", pythonPublisher);
  if (!staged) return fail(wrap(staged.error(), "downloading Python installer"));
  StagedFile installer{*staged};

  std::string logPath = joinPath({mediaStagingDir(), "tarvo-python-312-install.log"});
  (void)removeFileIfPresent(logPath);
  CommandResult run = runCmd(
      pythonInstallerSeconds, installer.path,
      {"/quiet", "InstallAllUsers=1", "PrependPath=1", "Include_launcher=0", "/log", logPath});
  if (run.error) return fail("running Python installer: " + installerFailureDetail(run, logPath));
  return {};
}

}  // namespace tarvo
