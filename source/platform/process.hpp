// Child processes: started with a hidden window, output captured, bounded by a deadline.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"

namespace tarvo::platform {

struct ProcessRun {
  // A path, or a bare name. On Windows, Windows' own tools (sc.exe, icacls.exe,
  // takeown.exe, tasklist.exe, taskkill.exe, schtasks.exe, rundll32.exe,
  // explorer.exe) and nvidia-smi.exe come from their fixed folders only, never
  // from PATH; every other bare name is looked up on PATH.
  std::string program;
  std::vector<std::string> args;
  std::chrono::milliseconds deadline{0};
  // The child's whole environment, in place of this process's; nullopt
  // passes ours on unchanged. On Windows names compare regardless of letter
  // case (a later entry wins) and a name holding '=' is refused.
  std::optional<std::vector<std::pair<std::string, std::string>>> environment;
};

// The most output a run keeps; the rest is read and discarded, so that a
// chatty tool never blocks on a full pipe and never fills our memory.
inline constexpr std::size_t capturedOutputLimit = 1024 * 1024;

struct ProcessOutcome {
  // Standard output and standard error, combined, at most capturedOutputLimit
  // bytes of it; UTF-8 (on Windows converted from the OEM code page, in which
  // console tools write).
  std::string output;
  int exitCode = 0;
  bool timedOut = false;  // the deadline passed and the process tree was killed
};

// Runs the program to completion or to its deadline. Returns at the latest a
// short drain grace after the deadline, or after the program's own end even
// when something it started still holds the output open. An error means the
// program could not be started (kind notFound when it cannot be found).
Result<ProcessOutcome> runCaptured(const ProcessRun& run);

// Starts the program hidden, with no standard input or output, and returns
// without waiting for it (it is reaped in the background).
Status startDetached(const ProcessRun& run);

// Hands a URL to the user's default browser. Windows: rundll32.exe with
// "url.dll,FileProtocolHandler"; when this process is elevated, through the
// desktop's Explorer instead, so that the browser runs with the owner's own
// unelevated rights, and when there is no Explorer to ask the address is
// printed for the owner and an error returned (never a browser started with
// our token). Elsewhere xdg-open from PATH.
Status openInBrowser(const std::string& url);

// A long-running program started in the background, outliving its starter.
// It owns its process handle (Windows) and closes it when destroyed, on every
// way out; the program itself goes on running.
struct ChildProcess {
  std::intptr_t handle = 0;  // a process id or a process HANDLE
  // Windows: the job object holding the program and everything it starts, set
  // for companions only. It ends them all when the last handle to it closes,
  // so companions never outlive the service, however the service ends.
  std::intptr_t job = 0;

  ChildProcess() = default;
  explicit ChildProcess(std::intptr_t owned) : handle(owned) {}
  ChildProcess(ChildProcess&& other) noexcept
      : handle(std::exchange(other.handle, 0)), job(std::exchange(other.job, 0)) {}
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Closes the process handle on Windows; nothing to release on POSIX.
  ~ChildProcess();  // NOLINT(performance-trivially-destructible)
};

// Starts the program (a path) hidden, with no standard input or output, in a
// session of its own, and the environment of this process with the given
// variables added last (so that they replace inherited ones of the name).
Result<ChildProcess> startBackground(const std::string& program,
                                     const std::vector<std::string>& args,
                                     const std::vector<std::pair<std::string, std::string>>& env);

// Starts the program (a path) with this process's standard input, output and
// error, so that it shares our console or terminal, and returns without
// waiting for it; waitChild waits for its end. On Windows it shares our
// console, if we have one; nothing is inherited besides.
Result<ChildProcess> startAttached(const std::string& program,
                                   const std::vector<std::string>& args);

// Waits for the program to end: success for exit status 0, an error for any
// other status or an abnormal end.
Status waitChild(ChildProcess& child);

// Waits for the program to end without releasing it: its process id stays
// reserved (POSIX) until waitChild, so that a kill in between can never reach
// an unrelated process that was given the same id.
void waitChildExit(ChildProcess& child);

// A program that the service keeps running beside it (the media companions).
enum class CompanionOutput {
  discard,
  appendFile,  // standard output and error appended to outputFile
  pipe,        // both to one pipe that the caller reads
};

struct CompanionRun {
  std::string program;  // a path
  std::vector<std::string> args;
  std::string workingDir;  // empty: ours
  // Added last, replacing. What they are added to: for a restricted
  // companion on Windows, the environment Windows builds for the companion's
  // own account (its profile folders, never the service's); otherwise the
  // environment of this process.
  std::vector<std::pair<std::string, std::string>> env;
  // POSIX: the companion's HOME, a folder it can write (the companion
  // account's own home, nobody's /nonexistent, cannot be). Windows takes the
  // account's profile from its token instead and ignores this.
  std::string homeDir;
  CompanionOutput output = CompanionOutput::discard;
  std::string outputFile;  // appendFile: created private when missing
  // Without the service's rights: Windows starts it as Local Service (when
  // the starter is LocalSystem; otherwise with the starter's own token) with
  // SYSTEM and the Administrators deny-only, every privilege but passing
  // through folders removed, at medium integrity; POSIX, when this process
  // is root, as the companion account (companionAccount). What it may write
  // is what that account was given (grantCompanionWrite).
  bool restricted = false;
};

// The read end of a companion's output pipe; closed when destroyed.
struct OutputPipe {
  std::intptr_t handle = -1;  // a descriptor or a HANDLE; -1: none

  OutputPipe() = default;
  explicit OutputPipe(std::intptr_t owned) : handle(owned) {}
  OutputPipe(OutputPipe&& other) noexcept : handle(std::exchange(other.handle, -1)) {}
  OutputPipe& operator=(OutputPipe&& other) noexcept;
  OutputPipe(const OutputPipe&) = delete;
  OutputPipe& operator=(const OutputPipe&) = delete;
  ~OutputPipe();
};

struct Companion {
  ChildProcess child;
  OutputPipe output;  // set for CompanionOutput::pipe
};

// Starts the companion hidden, in a group of its own (a session on POSIX, a
// job object on Windows), with no standard input. An output file that cannot
// be opened is an error wrapped as "could not open <name>".
Result<Companion> startCompanion(const CompanionRun& run);

// Up to `size` bytes of output; 0 once every writer has closed the pipe.
Result<std::size_t> readPipe(OutputPipe& pipe, char* buffer, std::size_t size);

// Ends the program and everything it started (its session or job). The
// program must not have been released by waitChild yet.
void endChildTree(ChildProcess& child);

std::int64_t childProcessId(const ChildProcess& child);

// Whether the process with this id is the companion or one that it started
// and that stayed in its group (its session on POSIX, its job on Windows):
// a venv's python.exe on Windows is a launcher whose child does the work and
// holds the sockets. The companion must not have been released by waitChild.
bool companionHoldsProcess(const ChildProcess& child, std::int64_t pid);

// What tells this running process apart from any later one given the same
// id (its start time); nullopt when no process has the id.
std::optional<std::string> processStartStamp(std::int64_t pid);

// Ends the process with this id only while it is still the one whose start
// stamp (processStartStamp) was judged, and only that process, not what it
// started. The process is opened once, its stamp read from what was opened
// and that same process ended, so that an id which another program was
// given after the judgement is never hit. Windows: one handle with the
// terminate and limited query rights (SeDebugPrivilege enabled on this
// thread alone where an administrator needs it for another account's
// process); POSIX: a pidfd, through which the kill is sent. True when the
// kill was sent.
bool endProcessIfStamp(std::int64_t pid, std::string_view stamp);

// The same for a process that an earlier run of this program started in a
// session of its own (a companion): on POSIX everything in its session or
// process group goes with it, each process through a pidfd of its own and
// only while the stopped leader still holds its id, so that the id names
// no one else's group. On Windows what a companion started ends with the
// service that held its job, and this is endProcessIfStamp.
bool endLeftoverProcess(std::int64_t pid, std::string_view stamp);

// A process of the machine and the file it was started from (empty when
// that cannot be read, e.g. a process of another user on Windows).
struct RunningProcess {
  std::int64_t pid = 0;
  std::string image;
  // The start stamp of the process whose image this is, for
  // endProcessIfStamp; empty when it cannot be told.
  std::string stamp;
};

// Every process this process can see, with its image path.
std::vector<RunningProcess> listProcesses();

// The names every running process goes by, for telling whether one of the
// owner's programs runs: Windows: each entry's image name from the process
// snapshot (CreateToolhelp32Snapshot, Process32FirstW/NextW), whoever runs
// it, without opening any process; POSIX: each process's name and the base
// name of its executable. Duplicates may occur.
std::vector<std::string> runningProgramNames();

// Where a program would be started from, by the rules of ProcessRun::program
// (PATH never includes the current folder).
std::optional<std::string> findExecutable(const std::string& name);

}  // namespace tarvo::platform
