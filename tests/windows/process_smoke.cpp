// Exercises the Windows process runner under Wine. Each check prints "ok ..."
// or "FAIL ..."; the exit status is 1 when any check failed.
//
//   process-smoke planting FOLDER  a fake sc.exe (and others) first on PATH
//                                  must not be what the runner starts
//   process-smoke handles          a child gets only its own handles
//   process-smoke grandchild       a grandchild holding the output does not
//                                  hold the caller
//   process-smoke oem              tool output arrives as UTF-8
//   process-smoke companions       a companion runs in its folder with its
//                                  environment and output, and ending it ends
//                                  what it started
//   process-smoke signature        an unsigned program is refused before it runs
//
// The same executable is also the tools those checks start (the modes below
// the line in `main`), and, copied under another name, a planted fake.
//
// Handle checks use the C runtime's own pipe and spawn calls: they create
// inheritable handles the way an unrelated part of a program could.
#include <fcntl.h>
#include <io.h>
#include <process.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/authenticode.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarvo::platform::findExecutable;
using tarvo::platform::runCaptured;

constexpr const char* plantedMarker = "PLANTED-TOOL";

int failures = 0;

void check(bool condition, const std::string& text) {
  std::printf("%s %s\n", condition ? "ok  " : "FAIL", text.c_str());
  if (!condition) ++failures;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string self() {
  return tarvo::platform::executablePath().value_or("");
}

void planting(const fs::path& folder) {
  fs::create_directories(folder);
  const char* names[] = {"sc.exe",         "icacls.exe",       "takeown.exe",  "tasklist.exe",
                         "taskkill.exe",   "schtasks.exe",     "rundll32.exe", "explorer.exe",
                         "nvidia-smi.exe", "planted-probe.exe"};
  for (const char* name : names) {
    // Removed first: overwrite_existing is not honoured by every runtime.
    fs::remove(folder / name);
    fs::copy_file(self(), folder / name);
  }
  std::wstring path =
      folder.wstring() + L";" + fs::path(*tarvo::platform::lookupEnv("PATH")).wstring();
  _wputenv_s(L"PATH", path.c_str());

  const std::string plantedFolder = lower(folder.string());
  auto probe = findExecutable("planted-probe.exe");
  check(probe && lower(*probe).starts_with(plantedFolder),
        "an ordinary name is found in the planted PATH folder (" + probe.value_or("none") + ")");

  const std::string windows = lower(tarvo::platform::windowsFolderVariable("SystemRoot"));
  struct Home {
    const char* name;
    std::string expected;
  } homes[] = {
      {"sc.exe", windows + "\\system32\\sc.exe"},
      {"icacls.exe", windows + "\\system32\\icacls.exe"},
      {"taskkill.exe", windows + "\\system32\\taskkill.exe"},
      {"schtasks.exe", windows + "\\system32\\schtasks.exe"},
      {"rundll32.exe", windows + "\\system32\\rundll32.exe"},
      {"explorer.exe", windows + "\\explorer.exe"},
  };
  for (const auto& home : homes) {
    auto found = findExecutable(home.name);
    check(
        found && lower(*found) == home.expected,
        std::string(home.name) + " comes from its system folder (" + found.value_or("none") + ")");
  }
  for (const char* name : names) {
    if (std::string(name) == "planted-probe.exe") continue;
    auto found = findExecutable(name);
    check(!found || !lower(*found).starts_with(plantedFolder),
          std::string(name) + " never resolves to the planted copy");
  }
  auto ran = runCaptured({"sc.exe", {"query", "TarvoNoSuchService"}, 20s});
  check(ran && ran->output.find(plantedMarker) == std::string::npos,
        "running sc.exe starts the system's, not the planted one");
}

// An inheritable pipe of this process's own, as any other part of a program
// might hold while a tool starts: the tool must not receive it.
void handles() {
  int fds[2];
  if (_pipe(fds, 4096, _O_BINARY) != 0) {
    check(false, "creating an inheritable pipe");
    return;
  }
  auto handle = static_cast<long long>(_get_osfhandle(fds[1]));
  auto ran = runCaptured({self(), {"write-handle", std::to_string(handle)}, 20s});
  _close(fds[1]);
  char byte = 0;
  int got = _read(fds[0], &byte, 1);  // end of file unless the child kept a copy
  _close(fds[0]);
  check(ran && ran->exitCode == 0, "the child ran");
  check(got == 0, "the child could not write to an unrelated inheritable pipe (" +
                      (ran ? ran->output : ran.error().text) + ")");
}

void grandchild() {
  auto start = std::chrono::steady_clock::now();
  auto ran = runCaptured({self(), {"spawn-holder"}, 20s});
  auto took = std::chrono::steady_clock::now() - start;
  check(ran && !ran->timedOut && ran->output == "started\r\n",
        "the tool's own output arrives (" + (ran ? ran->output : ran.error().text) + ")");
  check(took < 5s,
        "a grandchild holding the output for 30 s does not hold the caller (" +
            std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) +
            " ms)");
  start = std::chrono::steady_clock::now();
  ran = runCaptured({self(), {"spawn-holder", "then-sleep"}, 2s});
  took = std::chrono::steady_clock::now() - start;
  check(ran && ran->timedOut, "a tool that overruns its deadline is reported as timed out");
  check(took < 4s, "the deadline holds with a grandchild holding the output");
}

void oem() {
  auto ran = runCaptured({self(), {"print-oem"}, 20s});
  // 0x82 is e acute in the OEM code pages of Western European Windows (437, 850).
  check(ran && ran->output == "caf\xC3\xA9\r\n",
        "OEM output arrives as UTF-8 (" + (ran ? ran->output : ran.error().text) + ")");
}

template <typename Predicate>
bool waitUntil(Predicate predicate, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

std::string slurp(const fs::path& path) {
  std::FILE* file = _wfopen(path.wstring().c_str(), L"rb");
  if (file == nullptr) return {};
  std::string text;
  char buffer[4096];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;) {
    text.append(buffer, got);
  }
  std::fclose(file);
  return text;
}

void companions() {
  using namespace tarvo::platform;
  fs::path folder = fs::temp_directory_path() / "tarvo-companion-smoke";
  fs::remove_all(folder);
  fs::create_directories(folder);
  fs::path log = folder / "companion.log";

  CompanionRun run;
  run.program = self();
  run.args = {"companion-child"};
  run.workingDir = folder.string();
  run.env = {{"TARVO_SMOKE_MARK", "mark-42"}};
  run.output = CompanionOutput::appendFile;
  run.outputFile = log.string();
  auto started = startCompanion(run);
  check(started.has_value(), "a companion starts" + (started ? "" : ": " + started.error().text));
  if (!started) return;
  check(childProcessId(started->child) > 0 &&
            processStartStamp(childProcessId(started->child)).has_value(),
        "the companion has an id and a start stamp");
  bool reported =
      waitUntil([&] { return slurp(log).find("grandchild=") != std::string::npos; }, 10s);
  std::string text = slurp(log);
  check(reported, "the companion's output is appended to its log (" + text + ")");
  check(lower(text).find("cwd=" + lower(folder.string())) != std::string::npos,
        "the companion runs in its working folder");
  check(text.find("mark=mark-42") != std::string::npos, "the companion has the added variable");
  long long grandchild = 0;
  if (auto at = text.find("grandchild="); at != std::string::npos) {
    grandchild = std::atoll(text.c_str() + at + 11);
  }
  check(grandchild > 0 && processStartStamp(grandchild).has_value(),
        "the companion started a program of its own");

  auto start = std::chrono::steady_clock::now();
  endChildTree(started->child);
  waitChildExit(started->child);
  check(std::chrono::steady_clock::now() - start < 5s, "ending the companion ends it at once");
  check(waitUntil([&] { return !processStartStamp(grandchild).has_value(); }, 5s),
        "ending the companion ends what it started");
  (void)waitChild(started->child);

  run.args = {"companion-pipe"};
  run.output = CompanionOutput::pipe;
  run.outputFile.clear();
  auto piped = startCompanion(run);
  check(piped.has_value(), "a companion with an output pipe starts");
  if (!piped) return;
  std::string output;
  char buffer[256];
  while (true) {
    auto got = readPipe(piped->output, buffer, sizeof buffer);
    if (!got || *got == 0) break;
    output.append(buffer, *got);
  }
  check(output.find("https://smoke-test.trycloudflare.com") != std::string::npos &&
            output.find("on stdout") != std::string::npos,
        "standard output and error arrive through the one pipe, which ends with the program (" +
            output + ")");
  waitChildExit(piped->child);
  (void)waitChild(piped->child);

  // A service that ends without ending its companions (a crash, a kill)
  // takes them along: the last handle to their job closes with it.
  auto orphaned = runCaptured({self(), {"start-companion-and-exit"}, 20s});
  long long left = 0;
  if (orphaned) {
    if (auto at = orphaned->output.find("companion="); at != std::string::npos) {
      left = std::atoll(orphaned->output.c_str() + at + 10);
    }
  }
  check(left > 0, "a starter started a companion and ended (" +
                      (orphaned ? orphaned->output : orphaned.error().text) + ")");
  check(waitUntil([&] { return !processStartStamp(left).has_value(); }, 5s),
        "the companion ended with the process that started it");
  fs::remove_all(folder);
}

void signature() {
  auto refused = tarvo::platform::checkPublisherSignature(self(), "Cloudflare");
  check(!refused && refused.error().text.find("no valid publisher signature") != std::string::npos,
        "an unsigned program is refused (" +
            (refused ? std::string("accepted") : refused.error().text) + ")");
}

}  // namespace

int main(int argc, char** argv) {
  tarvo::platform::hardenDllSearch();
  // Unbuffered, so the lines printed before a crash still reach the report.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  auto args = tarvo::platform::commandLineArguments(argc, argv);
  if (lower(fs::path(self()).filename().string()) != "process-smoke.exe") {
    std::printf("%s\n", plantedMarker);
    return 0;
  }
  const std::string mode = args.empty() ? "" : args[0];
  if (mode == "planting" && args.size() == 2) {
    planting(fs::path(args[1]));
  } else if (mode == "handles") {
    handles();
  } else if (mode == "grandchild") {
    grandchild();
  } else if (mode == "oem") {
    oem();
  } else if (mode == "companions") {
    companions();
  } else if (mode == "signature") {
    signature();
    // ---- the tools that the checks above start ----
  } else if (mode == "write-handle" && args.size() == 2) {
    int fd = _open_osfhandle(static_cast<intptr_t>(std::stoll(args[1])), _O_WRONLY | _O_BINARY);
    bool wrote = fd >= 0 && _write(fd, "x", 1) == 1;
    std::printf("%s\n", wrote ? "wrote to the inherited pipe" : "no such handle");
    return 0;
  } else if (mode == "spawn-holder") {
    std::puts("started");
    std::fflush(stdout);
    std::string program = self();
    // The C runtime's spawn passes every inheritable handle, standard output
    // included, so the sleeper keeps the runner's pipe open.
    _spawnl(_P_NOWAIT, program.c_str(), program.c_str(), "sleep", nullptr);
    if (args.size() > 1) std::this_thread::sleep_for(30s);
    return 0;
  } else if (mode == "companion-child") {
    std::printf("cwd=%s mark=%s\n", fs::current_path().string().c_str(),
                tarvo::platform::lookupEnv("TARVO_SMOKE_MARK").value_or("").c_str());
    std::fflush(stdout);
    std::string program = self();
    // Inherits the log as its output and says who it is there.
    _spawnl(_P_NOWAIT, program.c_str(), program.c_str(), "report-sleep", nullptr);
    std::this_thread::sleep_for(30s);
    return 0;
  } else if (mode == "start-companion-and-exit") {
    tarvo::platform::CompanionRun run;
    run.program = self();
    run.args = {"sleep"};
    auto started = tarvo::platform::startCompanion(run);
    std::printf(
        "companion=%lld\n",
        started ? static_cast<long long>(tarvo::platform::childProcessId(started->child)) : 0LL);
    std::fflush(stdout);
    std::_Exit(0);  // no clean-up of ours: as a crash would end
  } else if (mode == "report-sleep") {
    std::printf("grandchild=%d\n", _getpid());
    std::fflush(stdout);
    std::this_thread::sleep_for(30s);
    return 0;
  } else if (mode == "companion-pipe") {
    std::printf("on stdout\n");
    std::fflush(stdout);
    std::fprintf(stderr, "INF |  https://smoke-test.trycloudflare.com  |\n");
    return 0;
  } else if (mode == "sleep") {
    std::this_thread::sleep_for(30s);
    return 0;
  } else if (mode == "print-oem") {
    std::fwrite("caf\x82\n", 1, 5, stdout);  // text mode adds the CR
    return 0;
  } else {
    std::fprintf(stderr,
                 "usage: process-smoke planting FOLDER | handles | grandchild | oem | companions | "
                 "signature\n");
    return 2;
  }
  return failures == 0 ? 0 : 1;
}
