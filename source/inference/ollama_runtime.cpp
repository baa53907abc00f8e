#include "inference/ollama_runtime.hpp"

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "foundation/acl.hpp"
#include "foundation/agent_log.hpp"
#include "foundation/command_runner.hpp"
#include "foundation/digest.hpp"
#include "foundation/download.hpp"
#include "foundation/files.hpp"
#include "foundation/http_client.hpp"
#include "foundation/paths.hpp"
#include "foundation/unzip.hpp"
#include "foundation/zip_reader.hpp"
#include "inference/ollama_probe.hpp"
#include "platform/file.hpp"
#include "platform/process.hpp"
#include "platform/sha256.hpp"

namespace tarvo {

namespace {

using namespace std::chrono_literals;

constexpr auto downloadDeadline = 2700s;
constexpr int folderACLSeconds = 12;
constexpr int readinessProbes = 55;

std::mutex onceManaged;
// Whether a managed server launched by this process is still running; its
// waiter clears it when the server ends.
bool managedProcess = false;

std::string ollamaFolder() {
  return pathText(fsPath(managedOllamaPath()).parent_path());
}

}  // namespace

std::string ollamaStagingPath() {
  // Not the owner's %TEMP%: another process of that account could swap the
  // archive between its digest and its extraction, and the service then runs
  // what it holds. The install folder's own staging folder is made private.
  return joinPath({installDir(), "ollama.staging", "tarvo-ollama-windows-amd64.download.zip"});
}

Status ensureCLI() {
  return ensureCLIFrom(ollamaReleaseURL);
}

Status ensureCLIFrom(const std::string& url) {
  if (ollamaReady()) {
    progress("Existing Ollama server detected. Reuse; will not reinstall.");
    return {};
  }
  if (fileExists(managedOllamaPath())) return {};
  progress(
      "Downloading Ollama from official GitHub release; first install requires internet and "
      "disk space.");
  std::string staging = ollamaStagingPath();
  if (auto made = createPrivateFolders(pathText(fsPath(staging).parent_path())); !made) {
    return fail(wrap(made.error(), "cannot prepare the Ollama download folder"));
  }
  (void)removeFileIfPresent(staging);

  auto staged = stageDownload(safeClient(downloadDeadline), url, staging, ollamaArchiveLimit, true);
  if (!staged) return fail(wrap(staged.error(), "cannot download Ollama"));
  if (staged->status != 200) {
    return fail("Ollama download HTTP " + std::to_string(staged->status));
  }
  if (staged->bytes > ollamaArchiveLimit) return fail("Ollama ZIP exceeds safety limit");
  progress("Ollama ZIP downloaded (%d MB), SHA256: %s", staged->bytes / 1048576, staged->sha256);

  struct RemoveStaging {
    std::string path;
    ~RemoveStaging() { (void)removeFileIfPresent(path); }
  } removeStaging{staging};

  // The archive is read again for extraction: it must still be the bytes
  // whose digest was just reported.
  auto again = sha256FileHex(staging);
  if (!again) return fail(wrap(again.error(), "invalid official ZIP"));
  if (*again != staged->sha256) return fail("Ollama ZIP changed after its download");

  // Extracted beside the final folder and moved into place only when whole:
  // a half-extracted folder with ollama.exe in it would count as installed
  // for good.
  std::string partial = ollamaFolder() + ".partial";
  (void)removeTree(partial);
  struct RemovePartial {
    std::string path;
    ~RemovePartial() { (void)removeTree(path); }
  } removePartial{partial};
  if (auto extracted = extractOllamaArchive(staging, partial); !extracted) return extracted;
  if (!fileExists(joinPath({partial, "ollama.exe"}))) {
    return fail("ollama.exe not found in vendor ZIP");
  }
  (void)removeTree(ollamaFolder());  // an older incomplete folder without ollama.exe
  if (auto moved = platform::moveFile(partial, ollamaFolder(), false); !moved) {
    return fail(wrap(moved.error(), "cannot move the extracted Ollama into place"));
  }
  Args grants = {ollamaFolder(),
                 "/inheritance:r",
                 "/grant:r",
                 icaclsGrant(localSystemSid, "F", true),
                 icaclsGrant(administratorsSid, "F", true),
                 icaclsGrant(localServiceSid, "RX", true)};
  if (auto secured = mustCmd(folderACLSeconds, "icacls.exe", grants); !secured) return secured;
  progress("Ollama standalone CLI installed.");
  return {};
}

Status extractOllamaArchive(const std::string& archivePath, const std::string& folder) {
  auto archive = openZip(archivePath);
  if (!archive) return fail(wrap(archive.error(), "invalid official ZIP"));
  std::uint64_t declared = 0;
  ZipRules rules;
  rules.names = EntryNames::strictlyRelative;
  rules.replaceWhole = true;
  // Archives made on Unix say which files are programs.
  rules.keepExecutable = true;
  rules.unsafeName = [](const ZipEntry&) {
    return Error{"unsafe ZIP path", ErrorKind::accessDenied, 0, nullptr};
  };
  rules.admit = [&](const ZipEntry& entry) -> Status {
    if (entry.isSymlink()) return fail("unsafe ZIP symlink", ErrorKind::accessDenied);
    declared += entry.uncompressedSize;
    if (declared > ollamaExpansionLimit) return fail("ZIP expansion exceeds safety limit");
    return {};
  };
  return extractEntries(*archive, folder, rules);
}

void startLocalOllamaIfNeeded() {
  if (ollamaReady()) return;
  std::lock_guard lock(onceManaged);
  if (ollamaReady()) return;
  if (managedProcess) return;  // launched and not yet ended: still starting
  std::string program = managedOllamaPath();
  if (!fileExists(program)) return;
  auto started = platform::startBackground(
      program, {"serve"}, {{"OLLAMA_HOST", "127.0.0.1:11434"}, {"OLLAMA_MODELS", modelDir()}});
  if (!started) {
    appendLog("ollama_launch_failed: " + started.error().text);
    return;
  }
  managedProcess = true;
  try {
    std::thread([child = std::move(*started)]() mutable {
      Status ended = platform::waitChild(child);
      {
        std::lock_guard waiterLock(onceManaged);
        managedProcess = false;
      }
      if (!ended) appendLog("managed_ollama_stopped");
    }).detach();
  } catch (const std::system_error&) {
    // Without a waiter nobody would notice the end; forget the launch so a
    // later tick can judge again by readiness.
    managedProcess = false;
  }
  appendLog("managed_ollama_launched_loopback");
}

Status waitOllama() {
  for (int probe = 0; probe < readinessProbes; ++probe) {
    if (ollamaReady()) return {};
    std::this_thread::sleep_for(1s);
  }
  return fail(
      "Ollama endpoint localhost:11434 did not start; check local GPU drivers or Ollama logs");
}

}  // namespace tarvo
