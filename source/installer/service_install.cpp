#include "installer/service_install.hpp"

#include <fmt/printf.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>
#include <vector>

#include "build_settings.hpp"
#include "coordinator/cloud_state.hpp"
#include "foundation/acl.hpp"
#include "foundation/agent_log.hpp"
#include "foundation/command_runner.hpp"
#include "foundation/digest.hpp"
#include "foundation/files.hpp"
#include "foundation/paths.hpp"
#include "installer/entry.hpp"
#include "platform/env.hpp"
#include "platform/file.hpp"
#include "platform/text.hpp"

namespace tarvo {

namespace {

using namespace std::chrono_literals;

constexpr const char* stagingSuffix = ".new";
constexpr const char* upgradeBackupSuffix = ".backup-v13";
constexpr auto pollPause = 1s;
constexpr int runningChecks = 16;
constexpr int heartbeatChecks = 9;
constexpr int stoppedChecks = 25;

Args privateFolderGrant(const std::string& path) {
  return {path, "/inheritance:r", "/grant:r", icaclsGrant(localSystemSid, "F", true),
          icaclsGrant(administratorsSid, "F", true)};
}

Args installFolderGrant(const std::string& path) {
  Args args = privateFolderGrant(path);
  args.push_back(icaclsGrant(localServiceSid, "RX", true));
  return args;
}

std::string serviceCommandLine() {
  return fmt::sprintf("\"%s\" --service", svcExe());
}

// Legacy agents registered an auto-start task instead of (or beside) a
// service; two agents on one machine would fight over the model server.
Status refuseLegacyAgents() {
  for (const char* name : legacyServiceNames) {
    if (existsService(name)) {
      return fail(fmt::sprintf(
          "Old Node service %s detected. Do not install another agent. Remove/migrate old agent "
          "first",
          name));
    }
  }
  CommandResult tasks = runCmd(12, "schtasks.exe", {"/Query", "/FO", "CSV", "/NH"});
  if (tasks.error) return {};  // without the task list there is nothing to judge
  std::string_view rest = tasks.output;
  while (!rest.empty()) {
    auto end = rest.find('\n');
    std::string line(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (isLegacyTaskLine(line)) {
      return fail(
          "Legacy Tarvo Node auto-start task detected. Remove/disable the old Node003 agent before "
          "installing a second agent. Studio Media Node is untouched");
    }
  }
  return {};
}

Status registerService() {
  if (auto made = createPrivateFolders(stateDir()); !made) return made;
  if (auto step = mustCmd(12, "icacls.exe", privateFolderGrant(appRoot())); !step) return step;
  if (auto step = mustCmd(12, "icacls.exe", privateFolderGrant(stateDir())); !step) return step;
  if (auto copied = copySelf(svcExe()); !copied) return copied;
  if (auto step = mustCmd(12, "icacls.exe", installFolderGrant(installDir())); !step) return step;
  if (auto step = mustCmd(12, "sc.exe",
                          {"create", serviceName, "binPath=", serviceCommandLine(), "start=",
                           "auto", "obj=", "LocalSystem", "DisplayName=", serviceDisplayName()});
      !step) {
    return step;
  }
  if (auto step = mustCmd(10, "sc.exe", {"sidtype", serviceName, "unrestricted"}); !step) {
    return step;
  }
  if (auto step = ensureCloudConfigDirectoryACL(); !step) return step;
  std::string account = std::string("NT SERVICE\\") + serviceName;
  if (auto step = mustCmd(12, "icacls.exe",
                          {stateDir(), "/grant:r", icaclsGrant(account.c_str(), "M", true)});
      !step) {
    return step;
  }
  // The description is cosmetic: a service without one works the same.
  (void)mustCmd(8, "sc.exe", {"description", serviceName, serviceDescription()});
  if (auto step = configureServiceRecovery(); !step) return step;
  if (auto step = mustCmd(12, "sc.exe", {"start", serviceName}); !step) return step;

  for (int check = 0; check < runningChecks; ++check) {
    if (serviceIsRunning(serviceName)) {
      // The first heartbeat shows the service at work; a slow one is no
      // failure, the service reports RUNNING already.
      for (int wait = 0; wait < heartbeatChecks && !fileExists(statePath()); ++wait) {
        std::this_thread::sleep_for(pollPause);
      }
      return {};
    }
    if (check + 1 < runningChecks) std::this_thread::sleep_for(pollPause);
  }
  return fail("Service created but did not report RUNNING; inspect Windows Event Viewer");
}

// Writes the bytes into staging and returns their SHA-256.
Result<std::string> copyIntoStaging(std::string_view bytes, const std::string& staging) {
  auto out = platform::openForWriting(staging);
  if (!out) return fail(out.error());
  auto hash = platform::sha256Begin();
  Status copied;
  for (std::size_t at = 0; at < bytes.size() && copied; at += platform::writeBlockBytes) {
    std::string_view block = bytes.substr(at, platform::writeBlockBytes);
    platform::sha256Update(hash, block);
    copied = platform::writeChunk(*out, block);
  }
  Status closed = platform::closeFile(*out);
  if (!copied) return fail(copied.error());
  if (!closed) return fail(closed.error());
  auto digest = platform::sha256Finish(hash);
  return hexLower(digest.data(), digest.size());
}

// A stopped service reports STOPPED a moment before its process has ended,
// and Windows refuses to delete the image of a running process; a virus
// scanner may also hold the new file for a moment. Such a delete is tried
// again for a short while (how Windows words the refusal varies: access
// denied, sharing violation).
Status removeHeldFile(const std::string& path) {
  constexpr auto window = 2s;
  constexpr auto pause = 50ms;
  const auto until = std::chrono::steady_clock::now() + window;
  while (true) {
    auto removed = removeFileIfPresent(path);
    if (removed) return {};
    if (std::chrono::steady_clock::now() >= until) return fail(removed.error());
    std::this_thread::sleep_for(pause);
  }
}

}  // namespace

std::string serviceDisplayName() {
  return "Tarvo Node Agent v" TARVO_AGENT_VERSION " Smart Router + Fresh Enrollment v1.2.11";
}

std::string serviceDescription() {
  return "Tarvo Node v" TARVO_AGENT_VERSION
         " Smart Router + Fresh Enrollment v1.2.11; outbound-only managed agent";
}

bool isLegacyTaskLine(const std::string& line) {
  // "(?i)tarvo.*(remote.*node|node.*003|nodeagent)" anywhere in the line,
  // searched by hand: a task list line can be long, and a backtracking
  // regular expression engine would take quadratic time and stack on it.
  std::string text = toLower(line);
  if (text.find("studio media") != std::string::npos) return false;
  auto tarvo = text.find("tarvo");
  if (tarvo == std::string::npos) return false;
  auto after = tarvo + 5;
  auto followedBy = [&](std::string_view first, std::string_view second) {
    auto at = text.find(first, after);
    return at != std::string::npos && text.find(second, at + first.size()) != std::string::npos;
  };
  return followedBy("remote", "node") || followedBy("node", "003") ||
         text.find("nodeagent", after) != std::string::npos;
}

Status install() {
  if (auto clear = ensureNoHost(); !clear) return clear;
  if (auto clear = refuseLegacyAgents(); !clear) return clear;
  if (existsService(serviceName)) {
    if (serviceIsRunning(serviceName)) return {};
    return fail(
        "Tarvo Node v1.3 service already registered but not running. Inspect Windows Services; no "
        "overwrite attempted");
  }
  return registerService();
}

bool sameExecutablePath(const std::string& source, const std::string& target) {
  std::error_code error;
  auto a = std::filesystem::absolute(fsPath(source), error);
  if (!error) {
    auto b = std::filesystem::absolute(fsPath(target), error);
    if (!error && equalFold(pathText(a.lexically_normal()), pathText(b.lexically_normal()))) {
      return true;
    }
  }
  return platform::sameFile(source, target).value_or(false);
}

Status copySelf(const std::string& target) {
  auto running = platform::executablePath();
  if (!running) return fail(running.error());
  const std::string staging = target + stagingSuffix;
  if (sameExecutablePath(*running, target)) {
    // The installer already runs from the install folder.
    (void)removeFileIfPresent(staging);
    return {};
  }

  // From the image this process holds open since its start, never from its
  // path again: the file there may have been replaced since.
  auto image = platform::readExecutableImage();
  if (!image) return fail(wrap(image.error(), "open " + *running + ": cannot be read"));
  if (auto made = createFolders(pathText(fsPath(target).parent_path())); !made) return made;
  auto readDigest = copyIntoStaging(*image, staging);
  if (!readDigest) return fail(readDigest.error());
  // A digest of the staging copy as it landed on disk, read back: one taken
  // over the same buffer on its way out would always agree.
  auto writtenDigest = sha256FileHex(staging);
  if (!writtenDigest || !equalFold(*readDigest, *writtenDigest)) {
    return fail("binary copy integrity check failed");
  }
  if (auto marked = platform::markExecutable(staging); !marked) return marked;

  if (auto removed = removeHeldFile(target); !removed) {
    return fail(wrap(removed.error(), "remove previous service executable"));
  }
  if (auto moved = platform::moveFile(staging, target, true); !moved) {
    return fail(wrap(moved.error(), "activate new service executable"));
  }
  return {};
}

Status configureServiceRecovery() {
  if (auto step = mustCmd(10, "sc.exe",
                          {"failure", serviceName, "reset=", "86400",
                           "actions=", "restart/15000/restart/30000/restart/60000"});
      !step) {
    return step;
  }
  return mustCmd(10, "sc.exe", {"failureflag", serviceName, "1"});
}

Status upgradeExistingService() {
  if (!existsService(serviceName)) return install();
  progress("Existing Tarvo Node service detected; upgrading in place.");
  // The service may already be stopped; only the stopped state counts.
  (void)runCmd(12, "sc.exe", {"stop", serviceName});
  bool stopped = false;
  for (int check = 0; check < stoppedChecks && !stopped; ++check) {
    stopped = serviceIsStopped(serviceName);
    if (!stopped && check + 1 < stoppedChecks) std::this_thread::sleep_for(pollPause);
  }
  if (!stopped) return fail("could not stop prior service safely");

  auto previous = readFileCapped(svcExe(), std::numeric_limits<std::size_t>::max());
  if (!previous) return fail(previous.error());
  if (auto saved = platform::writeWhole(svcExe() + upgradeBackupSuffix, *previous); !saved) {
    return saved;
  }

  Status upgraded = copySelf(svcExe());
  if (upgraded) upgraded = configureServiceRecovery();
  if (upgraded) upgraded = mustCmd(10, "sc.exe", {"config", serviceName, "obj=", "LocalSystem"});
  if (upgraded) upgraded = mustCmd(15, "sc.exe", {"start", serviceName});
  if (upgraded) return {};

  // Back to the executable that ran before, so the machine keeps a working
  // node; the caller reports why the upgrade failed.
  (void)platform::writeWhole(svcExe(), *previous);
  (void)platform::markExecutable(svcExe());
  (void)runCmd(10, "sc.exe", {"start", serviceName});
  return upgraded;
}

}  // namespace tarvo
