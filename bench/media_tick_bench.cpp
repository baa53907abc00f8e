// What the media runtime adds to each 15 s service tick, against the local
// work that the tick does anyway.
//
//   tarvo_media_tick_bench [--rounds N] [--node-id ID --token TOKEN]
//
// Linux only. The program makes a data root of its own under the temporary
// folder and points ProgramData, ProgramFiles and PATH at it, so nothing of
// the machine is touched. There it lays out a media runtime as provisioning
// leaves it (the ready marker, the carried worker files and key, sparse
// models above their floors, FFmpeg programs of 1 MiB), with three companions
// that really run (shell scripts that sleep; the tunnel client announces a
// quick-tunnel address first), and times, interleaved over N rounds
// (default 2000):
//   media off   the media switch off in node-options.json:
//               ensureMediaRuntime(6144) + registerMediaNode
//   media on    no node options, the runtime installed and its companions
//               running: the same two calls
//   local tick  writeHeartbeat + cloudHeartbeatBody(true), the part of the
//               tick that runs without the network (the GPU is read through
//               an nvidia-smi.exe stand-in; a model server on 11434 is
//               probed, and with none there the probes are refused at once)
//
// Registration: with --node-id and --token the first call registers the
// tunnel address with the coordinator at the build's origin (which must be
// running and know the node, as bench/run-media arranges); from then on the
// address is remembered and the measured calls send nothing, as on a
// registered node. Without them the address that the tunnel client's output
// produced is taken away before measuring, so that no measured call reaches
// for the network; registerMediaNode then stops at the missing address.
//
// Prints the mean elapsed and CPU microseconds per call of each, the ratio
// (local tick + media on) / (local tick + media off) of both against its
// target, and the extra of media on; then, measured apart, what media on
// spends on the companions, the extras and the registration. Never fails on
// the target. The local tick's elapsed time is mostly waiting for the GPU
// tool to end, so the CPU ratio is the stricter of the two.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "coordinator/cloud_state.hpp"
#include "coordinator/heartbeat.hpp"
#include "foundation/digest.hpp"
#include "foundation/files.hpp"
#include "foundation/json_read.hpp"
#include "foundation/node_options.hpp"
#include "foundation/paths.hpp"
#include "foundation/time_format.hpp"
#include "inference/ollama_probe.hpp"
#include "media/media_extras.hpp"
#include "media/media_paths.hpp"
#include "media/media_processes.hpp"
#include "media/media_register.hpp"
#include "media/media_runtime.hpp"
#include "media/media_sources.hpp"
#include "platform/process.hpp"
#include "platform/random.hpp"
#include "service/local_heartbeat.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t gpuMB = 6144;
constexpr double ratioTarget = 1.1;
constexpr const char* gpuLine = "NVIDIA GeForce RTX 3060, 6144, 512, 3";
constexpr const char* tunnelAddress = "https://bench-x.trycloudflare.com";

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void script(const fs::path& path, const std::string& body) {
  write(path, "#!/bin/sh\n" + body + "\n");
  fs::permissions(path, fs::perms::owner_all);
}

// Sizes are what the readiness checks look at; holes keep them free.
void sparse(const fs::path& path, std::uintmax_t size) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).close();
  fs::resize_file(path, size);
}

std::optional<fs::path> makeRoot() {
  auto bytes = tarvo::platform::secureRandomBytes(6);
  if (!bytes) return std::nullopt;
  fs::path root = fs::temp_directory_path() /
                  ("tarvo-media-bench-" + tarvo::hexLower(bytes->data(), bytes->size()));
  std::error_code error;
  if (!fs::create_directory(root, error)) return std::nullopt;
  return root;
}

// The running companions as the service recorded them: name -> pid, only
// those whose recorded start stamp is still the live process's.
std::vector<std::pair<std::string, std::int64_t>> liveCompanions() {
  std::vector<std::pair<std::string, std::int64_t>> found;
  auto raw = tarvo::readFileCapped(tarvo::mediaCompanionsPath(), std::size_t{64} * 1024);
  if (!raw) return found;
  auto record = tarvo::json::parse(*raw);
  if (!record || !record->is_object()) return found;
  for (const auto& [name, entry] : record->items()) {
    std::int64_t pid = 0;
    std::string stamp;
    if (!entry.is_object() || !tarvo::json::readInt(entry, "pid", pid) ||
        !tarvo::json::readString(entry, "stamp", stamp)) {
      continue;
    }
    if (tarvo::platform::processStartStamp(pid) == stamp) found.emplace_back(name, pid);
  }
  return found;
}

template <typename Predicate>
bool waitFor(Predicate ready, std::chrono::seconds limit) {
  auto end = Clock::now() + limit;
  while (!ready()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

double average(const std::vector<double>& values) {
  double sum = 0;
  for (double value : values) sum += value;
  return values.empty() ? 0 : sum / static_cast<double>(values.size());
}

// Elapsed time and this process's CPU time of each call, in microseconds.
// The two differ most for the local tick, which waits for the GPU tool.
struct Figures {
  std::vector<double> micros;
  std::vector<double> cpuMicros;

  [[nodiscard]] double mean() const { return average(micros); }
  [[nodiscard]] double cpu() const { return average(cpuMicros); }
  [[nodiscard]] double median() const {
    std::vector<double> sorted = micros;
    std::sort(sorted.begin(), sorted.end());
    return sorted.empty() ? 0 : sorted[sorted.size() / 2];
  }
};

template <typename Work>
void timed(Figures& figures, Work work) {
  std::clock_t cpuStart = std::clock();
  auto start = Clock::now();
  work();
  auto spent = Clock::now() - start;
  std::clock_t cpuSpent = std::clock() - cpuStart;
  figures.micros.push_back(std::chrono::duration<double, std::micro>(spent).count());
  figures.cpuMicros.push_back(static_cast<double>(cpuSpent) * 1e6 / CLOCKS_PER_SEC);
}

std::size_t logSize() {
  std::error_code error;
  auto size = fs::file_size(tarvo::agentLogPath(), error);
  return error ? 0 : static_cast<std::size_t>(size);
}

struct Options {
  int rounds = 2000;
  std::string nodeID;
  std::string token;
};

std::optional<Options> parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    if (arg == "--rounds") {
      options.rounds = std::atoi(argv[++i]);
    } else if (arg == "--node-id") {
      options.nodeID = argv[++i];
    } else if (arg == "--token") {
      options.token = argv[++i];
    } else {
      return std::nullopt;
    }
  }
  if (options.rounds < 1 || options.nodeID.empty() != options.token.empty()) return std::nullopt;
  return options;
}

// The interpreters that run ComfyUI ("main.py ... --port PORT", the virtual
// environment's) and the worker (its script, the all-users Python): each
// holds its loopback port, as the real programs do, and then idles. The node
// registers its tunnel only while the worker's port is held by the worker it
// started.
std::string companionPython() {
  return std::string("port=") + tarvo::mediaWorkerPort +
         "\n"
         "while [ $# -gt 0 ]; do [ \"$1\" = --port ] && port=$2; shift; done\n"
         "exec /usr/bin/python3 -c \"import socket, time; s = socket.socket(); "
         "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); "
         "s.bind(('127.0.0.1', $port)); s.listen(); time.sleep(3600)\"";
}

// Everything a finished provisioning and its extras leave on disk, apart from
// what the first tick itself brings in line (the workflow files).
bool installRuntime(const fs::path& bin) {
  script(bin / "icacls.exe", "exit 0");
  script(bin / "takeown.exe", "exit 0");
  script(bin / "nvidia-smi.exe", std::string("echo '") + gpuLine + "'");
  script(fs::path(std::getenv("ProgramFiles")) / "Python312" / "python.exe", companionPython());

  if (auto folders = tarvo::ensureMediaFolders(); !folders) {
    std::fprintf(stderr, "media folders: %s\n", folders.error().text.c_str());
    return false;
  }
  write(tarvo::mediaReadyMarker(), tarvo::rfc3339(std::chrono::system_clock::now()));
  write(fs::path(tarvo::comfyDir()) / "main.py", "");
  script(tarvo::comfyVenvPython(), companionPython());
  script(tarvo::cloudflaredPath(),
         std::string("echo 'INF |  ") + tunnelAddress + "  |' >&2\nexec sleep 3600");
  // The service starts only the cloudflared whose digest it recorded when it
  // installed it.
  auto tunnelDigest = tarvo::sha256FileHex(tarvo::cloudflaredPath());
  if (!tunnelDigest) {
    std::fprintf(stderr, "cloudflared digest: %s\n", tunnelDigest.error().text.c_str());
    return false;
  }
  write(tarvo::cloudflaredDigestPath(), *tunnelDigest);
  sparse(tarvo::imageCheckpointPath(), tarvo::oneGiB + 1);
  sparse(tarvo::musicCheckpointPath(), tarvo::oneGiB + 1);
  if (!tarvo::mediaSources().proCheckpointSHA256.empty()) {
    sparse(tarvo::proCheckpointPath(), tarvo::oneGiB + 1);
  }
  sparse(fs::path(tarvo::ffmpegBinDir()) / "ffmpeg.exe", 1 << 20);
  sparse(fs::path(tarvo::ffmpegBinDir()) / "ffprobe.exe", 1 << 20);
  if (auto assets = tarvo::ensureMediaWorkerAssets(); !assets) {
    std::fprintf(stderr, "worker assets: %s\n", assets.error().text.c_str());
    return false;
  }
  return true;
}

int run(const Options& options, const fs::path& root) {
  const fs::path bin = root / "bin";
  const char* path = std::getenv("PATH");
  ::setenv("PATH", (bin.string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
  ::setenv("ProgramData", (root / "ProgramData").c_str(), 1);
  ::setenv("ProgramFiles", (root / "ProgramFiles").c_str(), 1);
  // The stand-in companions live in this private folder; what is measured is
  // the tick, not the switch to an unprivileged account.
  ::setenv("TARVO_COMPANION_USER", "root", 1);
  fs::create_directories(tarvo::stateDir());
  fs::create_directories(tarvo::configDir());
  if (!installRuntime(bin)) return 1;

  const std::string installID = tarvo::getIdentity();
  tarvo::cloudState cloud;
  cloud.NodeID = options.nodeID.empty() ? "tarvo-node-bench" : options.nodeID;
  cloud.Token = options.token;
  const std::string optionsFile = tarvo::nodeOptionsFile();
  auto mediaOff = [&] { write(optionsFile, R"({"media_enabled": false})"); };
  auto mediaOn = [&] { fs::remove(optionsFile); };
  auto tick = [&] {
    tarvo::ensureMediaRuntime(gpuMB);
    tarvo::registerMediaNode(cloud);
  };

  // The first ticks start the companions and bring the workflow files in
  // line; the tunnel client's output then gives the address.
  mediaOn();
  tarvo::ensureMediaRuntime(gpuMB);
  if (!waitFor([] { return tarvo::fileExists(tarvo::mediaTunnelURLPath()); },
               std::chrono::seconds(20)) ||
      liveCompanions().size() != 3) {
    std::fprintf(stderr, "the companions did not all start (%zu running, tunnel address %s)\n",
                 liveCompanions().size(),
                 tarvo::fileExists(tarvo::mediaTunnelURLPath()) ? "written" : "missing");
    return 1;
  }
  const bool registering = !options.nodeID.empty();
  if (registering) {
    // Until the worker holds its port, which its interpreter takes a moment to
    // bind, the node declines to register.
    auto registered = [&] {
      tarvo::registerMediaNode(cloud);
      return slurp(tarvo::agentLogPath())
                 .find("Registered this node's image-generation endpoint") != std::string::npos;
    };
    if (!waitFor(registered, std::chrono::seconds(20))) {
      std::fprintf(stderr, "the registration with the coordinator failed; agent log:\n%s\n",
                   slurp(tarvo::agentLogPath()).c_str());
      return 1;
    }
  } else {
    fs::remove(tarvo::mediaTunnelURLPath());
  }
  mediaOff();
  tick();
  mediaOn();
  tick();
  auto before = liveCompanions();
  const std::size_t logBefore = logSize();
  const bool modelServer = tarvo::ollamaReady();

  Figures off;
  Figures on;
  Figures local;
  for (int round = 0; round < options.rounds; ++round) {
    // The order turns each round, so that none of the three always runs
    // right after another.
    for (int step = 0; step < 3; ++step) {
      switch ((round + step) % 3) {
        case 0:
          mediaOff();
          timed(off, tick);
          break;
        case 1:
          mediaOn();
          timed(on, tick);
          break;
        default:
          timed(local, [&] {
            tarvo::writeHeartbeat(tarvo::collectHeartbeat(installID));
            (void)tarvo::cloudHeartbeatBody(true);
          });
      }
    }
  }
  // Where the media-on time goes: the parts that ensureMediaRuntime runs for
  // an installed runtime, and the registration, each on its own.
  Figures companions;
  Figures extras;
  Figures registration;
  for (int round = 0; round < std::max(1, options.rounds / 4); ++round) {
    timed(companions, [] { tarvo::startMediaProcessesIfNeeded(); });
    timed(extras, [] { tarvo::ensureMediaExtras(gpuMB); });
    timed(registration, [&] { tarvo::registerMediaNode(cloud); });
  }
  const std::size_t logGrowth = logSize() - logBefore;
  auto after = liveCompanions();
  tarvo::stopMediaProcesses();
  bool ended = waitFor(
      [&] {
        for (const auto& [name, pid] : before) {
          if (tarvo::platform::processStartStamp(pid)) return false;
        }
        return true;
      },
      std::chrono::seconds(10));

  std::printf(
      "per-tick media work over %d interleaved rounds, mean elapsed (median) and mean CPU time "
      "of this process:\n",
      options.rounds);
  std::printf(
      "  media off    %9.1f us (%9.1f)  CPU %8.1f us  ensureMediaRuntime + registerMediaNode\n",
      off.mean(), off.median(), off.cpu());
  std::printf(
      "  media on     %9.1f us (%9.1f)  CPU %8.1f us  the same, runtime installed, %zu companions "
      "running\n",
      on.mean(), on.median(), on.cpu(), before.size());
  std::printf(
      "  local tick   %9.1f us (%9.1f)  CPU %8.1f us  writeHeartbeat + cloudHeartbeatBody(true)\n",
      local.mean(), local.median(), local.cpu());
  double ratio = (local.mean() + on.mean()) / (local.mean() + off.mean());
  double cpuRatio = (local.cpu() + on.cpu()) / (local.cpu() + off.cpu());
  std::printf(
      "  ratio (local tick + media on) / (local tick + media off) %.4f elapsed, %.4f CPU   "
      "(target <= %.1f)\n",
      ratio, cpuRatio, ratioTarget);
  std::printf("  media on costs %.1f us per tick more than media off (CPU %.1f us)\n",
              on.mean() - off.mean(), on.cpu() - off.cpu());
  std::printf(
      "  of media on, measured apart over %zu rounds (elapsed / CPU): companions checked "
      "%.1f / %.1f us, extras checked %.1f / %.1f us, registration checked %.1f / %.1f us\n",
      companions.micros.size(), companions.mean(), companions.cpu(), extras.mean(), extras.cpu(),
      registration.mean(), registration.cpu());
  std::printf("  registration: %s\n",
              registering ? "sent once before measuring, then remembered (measured calls send "
                            "nothing)"
                          : "no tunnel address on disk during measurement (nothing to send)");
  std::printf("  model server on 11434 during the run: %s\n",
              modelServer ? "answering (the local tick includes its answers)"
                          : "none (the probes were refused)");
  std::printf(
      "  agent log growth while measuring: %zu bytes; companions %s during the run; "
      "ended with stopMediaProcesses: %s\n",
      logGrowth, after == before ? "unchanged" : "CHANGED", ended ? "yes" : "NO");
  return ended && after == before ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse(argc, argv);
  if (!options) {
    std::fprintf(stderr, "usage: tarvo_media_tick_bench [--rounds N] [--node-id ID --token T]\n");
    return 2;
  }
  auto root = makeRoot();
  if (!root) {
    std::fprintf(stderr, "could not make a temporary folder\n");
    return 1;
  }
  int status = run(*options, *root);
  tarvo::stopMediaProcesses();  // a run that gave up early may have started them
  std::error_code ignored;
  fs::remove_all(*root, ignored);
  return status;
}
