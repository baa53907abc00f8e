#include "media/media_processes.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "foundation/acl.hpp"
#include "foundation/agent_log.hpp"
#include "foundation/atomic_file.hpp"
#include "foundation/files.hpp"
#include "foundation/json_read.hpp"
#include "foundation/paths.hpp"
#include "media/media_paths.hpp"
#include "media/media_python.hpp"
#include "media/media_runtime.hpp"
#include "media/media_tree.hpp"
#include "platform/env.hpp"
#include "platform/file.hpp"
#include "platform/net.hpp"
#include "platform/trust.hpp"

namespace tarvo {

namespace {

constexpr int mediaTreeRepairSeconds = 1800;
constexpr std::size_t tunnelLineLimit = std::size_t{64} * 1024;
constexpr std::string_view quickTunnelDomain = ".trycloudflare.com";
constexpr std::size_t companionRecordCap = std::size_t{64} * 1024;
constexpr auto comfyListenPatience = std::chrono::seconds(5);
constexpr auto workerListenPatience = std::chrono::seconds(5);

// The child that was started last, and whether its watcher has seen it end.
struct Slot {
  const char* name;
  std::shared_ptr<platform::ChildProcess> child;
  std::shared_ptr<std::atomic<bool>> exited;

  [[nodiscard]] bool running() const { return child && !exited->load(); }
};

std::mutex mediaOnce;
Slot comfyProcess{"comfyui", nullptr, nullptr};
Slot workerProcess{"worker", nullptr, nullptr};
Slot cloudflaredProcess{"cloudflared", nullptr, nullptr};
std::once_flag mediaTreeRepairOnce;
std::once_flag leftoversEnded;
// Set under mediaOnce; read without it where a companion ends another.
std::atomic<bool> mediaStopping{false};
// Guards the slots' children against their release while a watcher ends
// the companion that relied on the one that ended, without waiting for
// mediaOnce (a tick may hold it for seconds). Taken after mediaOnce, never
// before it.
std::mutex slotChildren;

std::mutex tunnelLock;
std::string lastSeenTunnelURL;

// A port that stays taken is told once, and again when the holder changes.
void notePortHolder(int port, std::optional<std::int64_t> foreign) {
  appendLogOnChange(
      fmt::sprintf("port %d", port),
      foreign ? fmt::sprintf("media_port_taken: %d held by PID %d", port, *foreign) : "");
}

enum class PortHolder { nobody, ours, stranger, unknown };

// Who takes connections to 127.0.0.1 on the port now: the companion in the
// slot (or a process it started), nobody, or anyone else. When that cannot
// be told (the table unreadable, a listener whose process was not found, as
// when processes come and go during the search) nothing new is started on
// the port's word, and nothing running is ended on it either.
PortHolder portHolder(const char* port, const Slot& slot) {
  const int number = std::stoi(port);
  auto holder = platform::loopbackListener(number);
  appendLogOnChange(
      fmt::sprintf("port %d check", number),
      holder ? std::string()
             : fmt::sprintf("media_port_check_failed: %d: %s", number, holder.error().text));
  if (!holder) return PortHolder::unknown;
  if (!holder->has_value()) {
    notePortHolder(number, std::nullopt);
    return PortHolder::nobody;
  }
  if (slot.running() && platform::companionHoldsProcess(*slot.child, **holder)) {
    notePortHolder(number, std::nullopt);
    return PortHolder::ours;
  }
  if (**holder == 0) return PortHolder::unknown;
  notePortHolder(number, **holder);
  return PortHolder::stranger;
}

// A companion just started takes a moment to listen; the tick waits that
// long for it, no longer, and leaves a slower one to the next tick.
PortHolder awaitPort(const char* port, const Slot& slot, std::chrono::milliseconds patience) {
  const auto until = std::chrono::steady_clock::now() + patience;
  PortHolder holder = portHolder(port, slot);
  while (holder == PortHolder::nobody && slot.running() &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    holder = portHolder(port, slot);
  }
  return holder;
}

// A companion is started only on a free port: whatever listens there now is
// not ours (ours are ended before anything starts), and starting beside it
// would leave the coordinator's requests with a stranger.
bool portFree(const char* port) {
  const int number = std::stoi(port);
  auto holder = platform::loopbackListener(number);
  if (!holder) return true;  // cannot tell: the start itself will say
  notePortHolder(number, *holder);
  return !holder->has_value();
}

// The record of what runs now, for a successor that finds this service gone.
// Called under mediaOnce whenever a companion starts or ends, never on a
// tick that changes nothing: it is a durable write. A stopping service keeps
// no record, since it ends what it started.
void recordCompanions() {
  if (mediaStopping) return;
  json::OrderedJson record = json::OrderedJson::object();
  for (const Slot* slot : {&comfyProcess, &workerProcess, &cloudflaredProcess}) {
    if (!slot->running()) continue;
    std::int64_t pid = platform::childProcessId(*slot->child);
    auto stamp = platform::processStartStamp(pid);
    if (stamp) record[slot->name] = {{"pid", pid}, {"stamp", *stamp}};
  }
  if (auto made = createFolders(mediaRoot()); !made) return;
  (void)writeFileAtomic(mediaCompanionsPath(), ".new", record.dump());
}

struct RecordedCompanion {
  std::string name;
  std::int64_t pid = 0;
  std::string stamp;
};

// Every entry of the record, whether its process still runs or not.
std::vector<RecordedCompanion> companionRecord() {
  std::vector<RecordedCompanion> entries;
  auto raw = readFileCapped(mediaCompanionsPath(), companionRecordCap);
  if (!raw) return entries;
  auto record = json::parse(*raw);
  if (!record || !record->is_object()) return entries;
  for (const auto& [name, entry] : record->items()) {
    RecordedCompanion companion{name, 0, ""};
    if (entry.is_object() && json::readInt(entry, "pid", companion.pid) &&
        json::readString(entry, "stamp", companion.stamp)) {
      entries.push_back(std::move(companion));
    }
  }
  return entries;
}

// Companions that a killed or crashed predecessor left running hold the
// ports and would make every start of ours fail; they are ended once, before
// this service starts its own. A process is ended only while its id and
// start stamp both match, judged on the very process that is then ended, so
// an unrelated process that took the id, even at the last moment, is left
// alone.
void endLeftoverCompanions() {
  for (const auto& [name, pid, stamp] : companionRecord()) {
    if (platform::endLeftoverProcess(pid, stamp)) {
      appendLog(fmt::sprintf("media_leftover_companion_ended: %s pid %d", name, pid));
    }
  }
  (void)removeFileIfPresent(mediaCompanionsPath());
}

// Holds the started child and waits for its end on a thread of its own; the
// slot is cleared under mediaOnce and slotChildren, and only then is the
// child released, so a kill under either never meets a reused process id.
void watch(Slot& slot, platform::Companion started, std::function<void()> afterExit) {
  auto child = std::make_shared<platform::ChildProcess>(std::move(started.child));
  auto exited = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard children(slotChildren);
    slot.child = child;
    slot.exited = exited;
  }
  recordCompanions();
  std::thread([&slot, child, exited, afterExit = std::move(afterExit)] {
    platform::waitChildExit(*child);
    exited->store(true);
    // The companion that relied on this one's port ends first, before a
    // local process that binds the freed port meanwhile is handed its
    // requests; the durable record can wait for the lock.
    if (afterExit) afterExit();
    std::lock_guard lock(mediaOnce);
    {
      std::lock_guard children(slotChildren);
      if (slot.child == child) {
        slot.child.reset();
        slot.exited.reset();
      }
      (void)platform::waitChild(*child);
    }
    recordCompanions();
  }).detach();
}

}  // namespace

// Every companion's scratch and cache folders in its own folder. Without
// them the libraries' defaults point into a profile the companion account
// cannot write (on Windows the service's, on POSIX nobody's missing home),
// and CUDA's kernel cache, PyTorch, Hugging Face and pip fail or start
// cold at every run.
std::vector<std::pair<std::string, std::string>> companionEnvironment() {
  const std::string temp = mediaCompanionTempDir();
  const std::string cache = mediaCompanionCacheDir();
  return {
      {"TEMP", temp},
      {"TMP", temp},
      {"TMPDIR", temp},
      {"XDG_CACHE_HOME", cache},
      {"CUDA_CACHE_PATH", joinPath({cache, "cuda"})},
      {"HF_HOME", joinPath({cache, "huggingface"})},
      {"TORCH_HOME", joinPath({cache, "torch"})},
      {"TRITON_CACHE_DIR", joinPath({cache, "triton"})},
      {"PIP_CACHE_DIR", joinPath({cache, "pip"})},
      {"MPLCONFIGDIR", joinPath({cache, "matplotlib"})},
      {"PYTHONPYCACHEPREFIX", joinPath({cache, "pycache"})},
  };
}

// ComfyUI makes its scratch folder afresh at every start (it removes it and
// then makes it, unguarded), so it is named in the companions' own folder,
// where the companion may do both; its user, output and input folders are
// named too, so that nothing it writes depends on where its code lies.
std::vector<std::string> comfyArguments() {
  // clang-format off
  return {"main.py",
          "--listen", comfyListenAddress,
          "--port", comfyPort,
          "--temp-directory", comfyScratchDir(),
          "--user-directory", comfyUserDir(),
          "--output-directory", comfyOutputDir(),
          "--input-directory", comfyInputDir()};
  // clang-format on
}

namespace {

void endSlot(Slot& slot) {
  if (slot.running()) platform::endChildTree(*slot.child);
}

// The worker serves only beside its ComfyUI, and the tunnel forwards only to
// its worker: when the one ends, the one that relies on it ends at once
// rather than at the next tick, so nobody who binds the freed port in
// between is handed what was meant for it.
void endDependent(Slot& dependent, const char* why) {
  if (mediaStopping) return;
  std::lock_guard children(slotChildren);
  if (!dependent.running()) return;
  appendLog(fmt::sprintf("media_%s_stopped: %s", dependent.name, why));
  endSlot(dependent);
}

void startComfyUI() {
  std::call_once(mediaTreeRepairOnce, [] { (void)repairMediaTree(mediaTreeRepairSeconds); });
  if (!portFree(comfyPort)) return;
  platform::CompanionRun run;
  run.program = comfyVenvPython();
  run.restricted = true;
  run.args = comfyArguments();
  run.workingDir = comfyDir();
  run.env = companionEnvironment();
  run.homeDir = mediaCompanionDir();
  run.output = platform::CompanionOutput::appendFile;
  run.outputFile = comfyOutputLogPath();
  auto started = platform::startCompanion(run);
  if (!started) {
    if (started.error().text.starts_with("could not open ")) {
      appendLog("comfyui_launch_failed: could not open comfyui-output.log: " +
                (started.error().cause ? started.error().cause->text : started.error().text));
    } else {
      appendLog("comfyui_launch_failed: " + started.error().text);
    }
    return;
  }
  appendLog("managed_comfyui_launched_loopback");
  watch(comfyProcess, std::move(*started), [] { endDependent(workerProcess, "ComfyUI ended"); });
}

std::vector<std::pair<std::string, std::string>> workerEnvironment() {
  std::string path =
      ffmpegBinDir() + platform::pathListSeparator + platform::lookupEnv("PATH").value_or("");
  auto env = companionEnvironment();
  env.insert(env.end(), {
                            {"TARVO_NODE_WORK_DIR", mediaWorkerDataDir()},
                            {"TARVO_NODE_BIND", "127.0.0.1"},
                            {"TARVO_NODE_PORT", mediaWorkerPort},
                            {"TARVO_NODE_SHARED_KEY_FILE", mediaSharedKeyPath()},
                            {"TARVO_COMFY_URL", std::string("http://127.0.0.1:") + comfyPort},
                            {"TARVO_IMAGE_WORKFLOW", mediaWorkflowPath()},
                            {"TARVO_VIDEO_WORKFLOW", mediaVideoWorkflowPath()},
                            {"TARVO_MUSIC_WORKFLOW", mediaMusicWorkflowPath()},
                            {"TARVO_FFMPEG_FONT", ffmpegFontPath()},
                            {"PATH", path},
                        });
  return env;
}

// False when no Python was found: then the tunnel has nothing to expose.
bool startWorker() {
  auto python = findPythonForMedia();
  if (!python) {
    appendLog("media_worker_launch_failed: python.exe not found");
    return false;
  }
  if (!portFree(mediaWorkerPort)) return false;
  platform::CompanionRun run;
  run.program = *python;
  run.restricted = true;
  run.args = {mediaWorkerScriptPath()};
  run.workingDir = mediaWorkerDir();
  run.env = workerEnvironment();
  run.homeDir = mediaCompanionDir();
  auto started = platform::startCompanion(run);
  if (!started) {
    appendLog("media_worker_launch_failed: " + started.error().text);
    return true;
  }
  appendLog("managed_media_worker_launched_loopback");
  watch(workerProcess, std::move(*started),
        [] { endDependent(cloudflaredProcess, "the worker ended"); });
  return true;
}

void startCloudflaredTunnelIfNeeded() {
  if (!fileExists(cloudflaredPath()) || cloudflaredProcess.running()) return;
  if (!cloudflaredIntact()) return;
  platform::CompanionRun run;
  run.program = cloudflaredPath();
  run.restricted = true;
  // Not "localhost": Windows tries ::1 first, where any local user may
  // listen on the port, and the worker binds 127.0.0.1 alone.
  run.args = {"tunnel", "--url", std::string("http://127.0.0.1:") + mediaWorkerPort};
  run.output = platform::CompanionOutput::pipe;
  run.env = companionEnvironment();
  run.homeDir = mediaCompanionDir();
  auto started = platform::startCompanion(run);
  if (!started) {
    const std::string& text = started.error().text;
    appendLog(
        (text.starts_with("pipe") ? "cloudflared_pipe_failed: " : "cloudflared_launch_failed: ") +
        text);
    return;
  }
  appendLog("managed_cloudflared_launched");
  auto output = std::make_shared<platform::OutputPipe>(std::move(started->output));
  std::thread([output] { scanCloudflaredOutput(*output); }).detach();
  watch(cloudflaredProcess, std::move(*started), [] { appendLog("managed_cloudflared_stopped"); });
}

}  // namespace

// The companions' programs, environment and key come from the media tree,
// so nothing is started from a tree that anyone but the system and the
// administrators could have changed. Checked whenever something is to be
// started, since a tree can be re-permissioned or swapped at any time; told
// once per reason.
bool mediaTreeTrusted() {
  auto trusted = checkOwnedTree(mediaRoot(), mediaCompanionFolders());
  appendLogOnChange("media tree trust", trusted ? std::string()
                                                : "media_tree_untrusted: " + trusted.error().text +
                                                      "; no media companion is started from it");
  return trusted.has_value();
}

// The companions run without the service's rights: they may write their own
// folders and read the key that lets the coordinator in, nothing else.
bool companionAccessReady() {
  Status ready;
  for (const auto& folder : mediaCompanionWritableFolders()) {
    // The folder itself is made by the grant, which judges what it finds
    // there; only the folders above it are made here.
    if (ready) ready = createFolders(pathText(fsPath(folder).parent_path()));
    if (ready) ready = platform::grantCompanionWrite(folder);
  }
  if (ready && fileExists(mediaSharedKeyPath())) {
    ready = platform::grantCompanionRead(mediaSharedKeyPath(), tarvoDataFolder());
  }
  appendLogOnChange("companion access",
                    ready ? std::string() : "media_companion_access_failed: " + ready.error().text);
  return ready.has_value();
}

// Every tick, before anything else: the tunnel forwards only to the worker
// this service started, and the worker runs only beside the ComfyUI this
// service started. A worker that restarted, crashed or was replaced leaves
// its port to whoever binds it first, and cloudflared would hand that one
// the coordinator's signed jobs; so the tunnel ends the moment its port is
// not the worker's, and starts again (with a new address, registered anew)
// only once it is. The same for the worker and ComfyUI's port.
void startMediaProcessesIfNeeded() {
  std::lock_guard lock(mediaOnce);
  if (mediaStopping) return;
  endLeftoverMediaCompanions();
  PortHolder comfy = portHolder(comfyPort, comfyProcess);
  PortHolder worker = portHolder(mediaWorkerPort, workerProcess);
  if ((comfy == PortHolder::nobody || comfy == PortHolder::stranger) && workerProcess.running()) {
    appendLog("media_worker_stopped: ComfyUI's port is not held by its ComfyUI");
    endSlot(workerProcess);
    worker = PortHolder::nobody;
  }
  if ((worker == PortHolder::nobody || worker == PortHolder::stranger) &&
      cloudflaredProcess.running()) {
    appendLog("media_cloudflared_stopped: the worker's port is not held by its worker");
    endSlot(cloudflaredProcess);
  }
  if (comfy == PortHolder::unknown || worker == PortHolder::unknown ||
      (comfy == PortHolder::ours && worker == PortHolder::ours &&
       (cloudflaredProcess.running() || !fileExists(cloudflaredPath())))) {
    return;
  }
  if (!mediaTreeTrusted() || !companionAccessReady()) return;
  if (!comfyProcess.running()) {
    startComfyUI();
    comfy = awaitPort(comfyPort, comfyProcess, comfyListenPatience);
  }
  if (comfy != PortHolder::ours) return;
  // A worker that was ended above is still in its slot until its watcher
  // has seen it go; it is started again at a later tick.
  if (!workerProcess.running()) {
    if (!startWorker()) return;
    worker = awaitPort(mediaWorkerPort, workerProcess, workerListenPatience);
  }
  if (worker != PortHolder::ours) return;
  startCloudflaredTunnelIfNeeded();
}

std::map<std::string, std::int64_t> recordedMediaCompanions() {
  std::map<std::string, std::int64_t> running;
  for (const auto& [name, pid, stamp] : companionRecord()) {
    // A process id that another program took since is not the companion.
    if (platform::processStartStamp(pid) == stamp) running[name] = pid;
  }
  return running;
}

bool mediaWorkerOwnsItsPort() {
  std::lock_guard lock(mediaOnce);
  return portHolder(mediaWorkerPort, workerProcess) == PortHolder::ours;
}

bool comfyOwnsItsPort() {
  std::lock_guard lock(mediaOnce);
  return portHolder(comfyPort, comfyProcess) == PortHolder::ours;
}

void endLeftoverMediaCompanions() {
  std::call_once(leftoversEnded, endLeftoverCompanions);
}

void stopMediaWorkerForRestart() {
  std::lock_guard lock(mediaOnce);
  endSlot(workerProcess);
}

void stopMediaProcesses() {
  std::lock_guard lock(mediaOnce);
  mediaStopping = true;
  bool any = comfyProcess.running() || workerProcess.running() || cloudflaredProcess.running();
  for (Slot* slot : {&cloudflaredProcess, &workerProcess, &comfyProcess}) endSlot(*slot);
  if (any) appendLog("media_companions_stopped_with_service");
  (void)removeFileIfPresent(mediaCompanionsPath());
}

std::optional<std::string> findTunnelURL(std::string_view line) {
  constexpr std::string_view scheme = "https://";
  auto allowed = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-';
  };
  for (auto at = line.find(scheme); at != std::string_view::npos; at = line.find(scheme, at + 1)) {
    std::size_t end = at + scheme.size();
    while (end < line.size() && allowed(line[end])) ++end;
    std::string_view host = line.substr(at + scheme.size(), end - at - scheme.size());
    // As a greedy pattern would: the last place where the domain ends the
    // address, with at least one character before it.
    for (auto domain = host.rfind(quickTunnelDomain);
         domain != std::string_view::npos && domain > 0;
         domain = domain == 0 ? std::string_view::npos
                              : host.rfind(quickTunnelDomain, domain - 1)) {
      return std::string(line.substr(at, scheme.size() + domain + quickTunnelDomain.size()));
    }
  }
  return std::nullopt;
}

void scanCloudflaredOutput(platform::OutputPipe& output) {
  std::string pending;
  char buffer[8192];
  while (true) {
    auto got = platform::readPipe(output, buffer, sizeof buffer);
    if (!got || *got == 0) return;
    pending.append(buffer, *got);
    std::size_t start = 0;
    for (auto end = pending.find('\n', start); end != std::string::npos;
         end = pending.find('\n', start)) {
      std::string_view line(pending.data() + start, end - start);
      start = end + 1;
      if (line.size() > tunnelLineLimit) return;
      auto url = findTunnelURL(line);
      if (!url) continue;
      {
        std::lock_guard lock(tunnelLock);
        if (*url == lastSeenTunnelURL) continue;
        lastSeenTunnelURL = *url;
      }
      if (auto written = platform::writeWhole(mediaTunnelURLPath(), *url); written) {
        mediaProgress("Cloudflare Tunnel ready: %s", *url);
      } else {
        appendLog("media_tunnel_url_write_failed: " + written.error().text);
      }
    }
    pending.erase(0, start);
    if (pending.size() > tunnelLineLimit) return;
  }
}

std::string ffmpegFontPath() {
  const std::string fonts = joinPath({platform::windowsFolderVariable("SystemRoot"), "Fonts"});
  for (const char* name :
       {"LeelaUIb.ttf", "LeelawUI.ttf", "tahomabd.ttf", "tahoma.ttf", "arial.ttf"}) {
    std::string path = joinPath({fonts, name});
    if (fileExists(path)) return path;
  }
  return {};
}

}  // namespace tarvo
