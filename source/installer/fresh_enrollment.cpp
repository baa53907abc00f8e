#include "installer/fresh_enrollment.hpp"

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "coordinator/cloud.hpp"
#include "coordinator/cloud_state.hpp"
#include "foundation/agent_log.hpp"
#include "foundation/command_runner.hpp"
#include "foundation/files.hpp"
#include "foundation/paths.hpp"
#include "foundation/time_format.hpp"
#include "media/media_paths.hpp"
#include "media/media_processes.hpp"
#include "platform/env.hpp"
#include "platform/file.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "setup_ui/status_publish.hpp"

namespace tarvo {

namespace {

using namespace std::chrono_literals;

// Where the node's own long-running programs live: the managed Ollama (and
// the runners it starts) and the media tree (the companions, pip, the
// virtual environment's interpreter). Only processes started from these are
// ended: the same names elsewhere are the owner's own work, or an Ollama
// of the owner's that the node would then rely on.
std::vector<std::string> nodeProgramFolders() {
  return {pathText(fsPath(managedOllamaPath()).parent_path()), mediaRoot(), mediaStagingDir()};
}

bool inFolder(const std::string& image, const std::string& folder) {
  if (image.empty() || folder.empty()) return false;
  std::string prefix = folder;
  if (prefix.back() != platform::pathSeparator) prefix.push_back(platform::pathSeparator);
  return image.size() > prefix.size() && equalFold(image.substr(0, prefix.size()), prefix);
}

std::vector<platform::RunningProcess> nodeProcesses(const std::vector<std::string>& folders) {
  std::vector<platform::RunningProcess> found;
  for (auto& process : platform::listProcesses()) {
    for (const auto& folder : folders) {
      if (inFolder(process.image, folder)) {
        found.push_back(std::move(process));
        break;
      }
    }
  }
  return found;
}

struct movedFile {
  std::string source;
  std::string destination;
};

void undo(const std::vector<movedFile>& moved) {
  for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
    (void)createFolders(pathText(fsPath(it->source).parent_path()));
    (void)platform::moveFile(it->destination, it->source, false);
  }
}

// Ten tries 500 ms apart, each a single attempt: the platform's own wait for
// a held file would stretch these five seconds to about twenty-five before
// Explorer is restarted.
Status renameWithRetries(const std::string& from, const std::string& to, Status& last) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    last = retireRename(from, to);
    if (last) return last;
    std::this_thread::sleep_for(500ms);
  }
  return last;
}

}  // namespace

Hook<Status(const std::string&, const std::string&)> retireRename{
    [](const std::string& from, const std::string& to) {
      return platform::moveFile(from, to, false, false);
    }};

bool ollamaProcessRunning() {
  return !nodeProcesses({pathText(fsPath(managedOllamaPath()).parent_path())}).empty();
}

void killLingeringManagedOllama() {
  const std::vector<std::string> folder{pathText(fsPath(managedOllamaPath()).parent_path())};
  for (int check = 0; check < 10; ++check) {
    auto running = nodeProcesses(folder);
    if (running.empty()) return;
    for (const auto& process : running) platform::endProcessIfStamp(process.pid, process.stamp);
    std::this_thread::sleep_for(300ms);
  }
}

Status stopExistingServiceForFreshEnrollment() {
  if (existsService(serviceName) && !serviceIsStopped(serviceName)) {
    (void)runCmd(12, "sc.exe", {"stop", serviceName});
    bool stopped = false;
    for (int check = 0; check < 25 && !stopped; ++check) {
      stopped = serviceIsStopped(serviceName);
      if (!stopped) std::this_thread::sleep_for(1s);
    }
    if (!stopped) {
      return fail("could not stop the existing Node service before creating a fresh identity");
    }
  }
  killLingeringManagedOllama();
  // Companions that a killed service left are found by their record (an
  // interpreter of theirs may live outside the node's folders), the rest by
  // where their program lies.
  endLeftoverMediaCompanions();
  for (const auto& process : nodeProcesses(nodeProgramFolders())) {
    platform::endProcessIfStamp(process.pid, process.stamp);
  }
  return {};
}

void restartExplorerForLockRecovery() {
  (void)runCmd(10, "taskkill.exe", {"/F", "/IM", "explorer.exe"});
  std::this_thread::sleep_for(500ms);
  (void)platform::startDetached({"explorer.exe", {}, 0ms, std::nullopt});
  std::this_thread::sleep_for(1500ms);
}

Result<std::string> retireOldDataFolder() {
  auto exists = pathExists(appRoot());
  if (!exists) return fail(exists.error());
  if (!*exists) return std::string();
  const std::string retired =
      appRoot() + ".legacy-" + folderStamp(std::chrono::system_clock::now());
  Status last;
  if (renameWithRetries(appRoot(), retired, last)) return retired;
  // Explorer keeps a folder open while a window shows it.
  restartExplorerForLockRecovery();
  if (renameWithRetries(appRoot(), retired, last)) return retired;
  return fail(wrap(last.error(),
                   "could not retire the previous Tarvo data folder before a clean reinstall"));
}

Result<std::string> archiveFreshEnrollmentState() {
  const std::string archive =
      joinPath({appRoot(), "archive", "fresh-" + folderStamp(std::chrono::system_clock::now())});
  if (auto made = createFolders(archive); !made) return fail(made.error());
  const std::string cloud = joinPath({configDir(), "cloud.json"});
  const std::string candidates[] = {cloud, cloud + ".backup", cloud + ".new", identityPath(),
                                    statePath()};
  std::vector<movedFile> moved;
  const auto root = fsPath(appRoot());
  for (const std::string& candidate : candidates) {
    auto present = pathExists(candidate, false);
    if (!present) {
      undo(moved);
      return fail(present.error());
    }
    if (!*present) continue;
    std::error_code error;
    auto relative = std::filesystem::relative(fsPath(candidate), root, error);
    if (error || relative.empty() || pathText(relative).starts_with("..")) {
      undo(moved);
      return fail("fresh enrollment archive path is invalid");
    }
    const std::string destination = pathText(fsPath(archive) / relative);
    if (auto made = createFolders(pathText(fsPath(destination).parent_path())); !made) {
      undo(moved);
      return fail(made.error());
    }
    if (auto renamed = platform::moveFile(candidate, destination, false); !renamed) {
      undo(moved);
      return fail(renamed.error());
    }
    moved.push_back({candidate, destination});
  }
  freshEnrollmentActive = true;
  setCloudRuntime(false, false);
  appendLog("fresh_enrollment_identity_archived");
  return archive;
}

}  // namespace tarvo
