#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/errno_error.hpp"
#include "platform/posix/system_text.hpp"
#include "platform/process.hpp"
#include "platform/trust.hpp"

extern char** environ;

namespace tarvo::platform {

namespace {

using Clock = std::chrono::steady_clock;

// After the direct child has ended, a grandchild may still hold the output
// pipe open; read what is there for this long and then stop waiting.
constexpr auto drainGrace = std::chrono::milliseconds(100);

// A NULL-terminated array of C strings for exec, over strings it owns.
struct CStrings {
  explicit CStrings(std::vector<std::string> all) : store(std::move(all)) {}
  CStrings(const std::string& first, const std::vector<std::string>& rest) : store{first} {
    store.insert(store.end(), rest.begin(), rest.end());
  }
  char* const* pointers() {
    view.clear();
    for (auto& text : store) view.push_back(text.data());
    view.push_back(nullptr);
    return view.data();
  }
  std::vector<std::string> store;
  std::vector<char*> view;
};

// A child starts with no blocked signals and the stop signals (and SIGPIPE)
// at their defaults, whatever this process set up for itself; `extra` adds
// its process group or session (a new group with id 0 is its own pid).
void initSpawnAttributes(posix_spawnattr_t& attributes, short extra) {
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  if ((extra & POSIX_SPAWN_SETPGROUP) != 0) posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(
      &attributes, static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | extra));
}

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// This process's environment with the given variables added last, replacing
// inherited ones of the same name.
std::vector<std::string> environmentWith(
    const std::vector<std::pair<std::string, std::string>>& env) {
  std::vector<std::string> envStore;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    bool replaced = false;
    for (const auto& [name, value] : env) {
      replaced = replaced ||
                 (text.size() > name.size() && text.starts_with(name) && text[name.size()] == '=');
    }
    if (!replaced) envStore.emplace_back(text);
  }
  for (const auto& [name, value] : env) envStore.emplace_back(name).append("=").append(value);
  return envStore;
}

struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

void killGroup(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

}  // namespace

std::optional<std::string> findExecutable(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (isExecutableFile(name)) return name;
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest(path);
  while (true) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // An empty element means the current folder; it is never searched.
    if (!dir.empty()) {
      std::string candidate = std::string(dir) + "/" + name;
      if (isExecutableFile(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

Result<ProcessOutcome> runCaptured(const ProcessRun& run) {
  auto program = findExecutable(run.program);
  if (!program) {
    return fail("exec: \"" + run.program + "\": executable file not found in $PATH",
                ErrorKind::notFound);
  }

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errnoError(errno);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);

  posix_spawnattr_t attributes;
  // Its own process group, so that a time-out kills everything it started.
  initSpawnAttributes(attributes, POSIX_SPAWN_SETPGROUP);

  CStrings argv(run.program, run.args);
  std::vector<std::string> given;
  if (run.environment) {
    given.reserve(run.environment->size());
    for (const auto& [name, value] : *run.environment) {
      std::string entry = name;
      entry += '=';
      entry += value;
      given.push_back(std::move(entry));
    }
  }
  CStrings envp(std::move(given));

  pid_t pid = 0;
  int spawnError = posix_spawn(&pid, program->c_str(), &actions, &attributes, argv.pointers(),
                               run.environment ? envp.pointers() : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(fds[1]);
  if (spawnError != 0) {
    ::close(fds[0]);
    return fail(wrap(errnoErrorValue(spawnError), "starting " + run.program));
  }

  ProcessOutcome outcome;
  const auto deadline = Clock::now() + run.deadline;
  // Once the child is reaped, output is drained until this moment.
  Clock::time_point drainUntil = Clock::time_point::max();
  bool pipeOpen = true;
  int status = 0;
  bool reaped = false;
  char buffer[16384];

  while (true) {
    if (!reaped) {
      pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid) {
        reaped = true;
        drainUntil = Clock::now() + drainGrace;
      }
    }
    auto now = Clock::now();
    if (!reaped && now >= deadline) {
      killGroup(pid);
      ::waitpid(pid, &status, 0);
      outcome.timedOut = true;
      break;
    }
    if (!pipeOpen) {
      if (reaped) break;
      auto wait = std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(20));
      ::poll(nullptr, 0,
             static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
      continue;
    }
    if (reaped && now >= drainUntil) break;
    auto limit = reaped ? drainUntil : deadline;
    auto wait = std::min<Clock::duration>(limit - now, std::chrono::milliseconds(50));
    pollfd pfd{fds[0], POLLIN, 0};
    int ready = ::poll(
        &pfd, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
    if (ready > 0) {
      ssize_t got = ::read(fds[0], buffer, sizeof buffer);
      if (got > 0) {
        std::size_t room =
            capturedOutputLimit - std::min(outcome.output.size(), capturedOutputLimit);
        outcome.output.append(buffer, std::min(static_cast<std::size_t>(got), room));
      } else if (got == 0 || errno != EINTR) {
        pipeOpen = false;
      }
    }
  }
  ::close(fds[0]);

  if (outcome.timedOut) {
    outcome.output.clear();
    outcome.exitCode = -1;
    return outcome;
  }
  if (WIFEXITED(status)) {
    outcome.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    outcome.exitCode = 128 + WTERMSIG(status);
  }
  return outcome;
}

Status startDetached(const ProcessRun& run) {
  auto program = findExecutable(run.program);
  if (!program) {
    return fail("exec: \"" + run.program + "\": executable file not found in $PATH",
                ErrorKind::notFound);
  }
  auto child = startBackground(*program, run.args, {});
  if (!child) return fail(child.error());
  // Reaped in the background so that it leaves no zombie behind.
  std::thread([child = std::move(*child)]() mutable { (void)waitChild(child); }).detach();
  return {};
}

Status openInBrowser(const std::string& url) {
  if (!findExecutable("xdg-open")) {
    return fail("cannot open the browser: xdg-open is not installed", ErrorKind::notFound);
  }
  return startDetached({"xdg-open", {url}, {}, std::nullopt});
}

Result<ChildProcess> startBackground(const std::string& program,
                                     const std::vector<std::string>& args,
                                     const std::vector<std::pair<std::string, std::string>>& env) {
  CStrings envp(environmentWith(env));
  CStrings argv(program, args);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  initSpawnAttributes(attributes, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  int spawnError =
      posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.pointers(), envp.pointers());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawnError != 0) return fail(wrap(errnoErrorValue(spawnError), "starting " + program));
  return ChildProcess{pid};
}

Result<ChildProcess> startAttached(const std::string& program,
                                   const std::vector<std::string>& args) {
  CStrings argv(program, args);
  posix_spawnattr_t attributes;
  // Our process group, so that the terminal's Ctrl+C and hang-up reach it as
  // they reach us.
  initSpawnAttributes(attributes, 0);
  pid_t pid = 0;
  int spawnError =
      posix_spawn(&pid, program.c_str(), nullptr, &attributes, argv.pointers(), environ);
  posix_spawnattr_destroy(&attributes);
  if (spawnError != 0) return fail(wrap(errnoErrorValue(spawnError), "starting " + program));
  return ChildProcess{pid};
}

// A process id holds no resource; waiting is what releases the process.
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  handle = std::exchange(other.handle, 0);
  return *this;
}

ChildProcess::~ChildProcess() = default;

Status waitChild(ChildProcess& child) {
  int status = 0;
  while (::waitpid(static_cast<pid_t>(child.handle), &status, 0) < 0) {
    if (errno != EINTR) return errnoError(errno);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status)) {
    return fail("exit status " + std::to_string(WEXITSTATUS(status)), ErrorKind::exitStatus,
                WEXITSTATUS(status));
  }
  return fail("signal: " + std::to_string(WTERMSIG(status)), ErrorKind::exitStatus);
}

void waitChildExit(ChildProcess& child) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(child.handle), &info, WEXITED | WNOWAIT) < 0 &&
         errno == EINTR) {
  }
}

OutputPipe& OutputPipe::operator=(OutputPipe&& other) noexcept {
  if (this != &other) {
    if (handle >= 0) ::close(static_cast<int>(handle));
    handle = std::exchange(other.handle, -1);
  }
  return *this;
}

OutputPipe::~OutputPipe() {
  if (handle >= 0) ::close(static_cast<int>(handle));
}

namespace {

// Who a restricted companion runs as: the companion account, when this
// process is root and can switch to it; nullopt keeps our own identity.
struct Identity {
  uid_t uid;
  gid_t gid;
};

Result<std::optional<Identity>> companionIdentity(bool restricted) {
  if (!restricted || ::geteuid() != 0) return std::optional<Identity>{};
  const std::string name = companionAccount();
  struct passwd* entry = ::getpwnam(name.c_str());
  if (entry == nullptr) return fail("no account named " + name, ErrorKind::notFound);
  return std::optional<Identity>(Identity{entry->pw_uid, entry->pw_gid});
}

// Closes every descriptor from 3 up but `keep`: other threads of the service
// open files and sockets without close-on-exec at any moment (a library's
// own), and none of them is the companion's business. Async-signal-safe.
bool closeAllBut(int keep) {
  return (keep <= 3 || ::close_range(3, static_cast<unsigned>(keep) - 1, 0) == 0) &&
         ::close_range(static_cast<unsigned>(keep) + 1, ~0U, 0) == 0;
}

// posix_spawn cannot change the identity, so a restricted companion is
// started by hand: everything is prepared before the fork, and the child
// only makes async-signal-safe calls before it becomes the program. A failure
// in the child comes back through a pipe that the exec closes.
Result<pid_t> spawnAs(const Identity& identity, const std::string& program, char* const* argv,
                      char* const* envp, int output, const std::string& workingDir) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errnoError(errno);
  const char* folder = workingDir.empty() ? nullptr : workingDir.c_str();
  pid_t pid = ::fork();
  if (pid < 0) {
    int error = errno;
    ::close(report[0]);
    ::close(report[1]);
    return errnoError(error);
  }
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int signal : {SIGTERM, SIGINT, SIGPIPE}) ::signal(signal, SIG_DFL);
    int failed = 0;
    int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int sink = output >= 0 ? output : ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (::setsid() < 0 || input < 0 || sink < 0 || ::dup2(input, 0) < 0 || ::dup2(sink, 1) < 0 ||
        ::dup2(sink, 2) < 0 || (folder != nullptr && ::chdir(folder) != 0) ||
        !closeAllBut(report[1]) || ::setgroups(0, nullptr) != 0 || ::setgid(identity.gid) != 0 ||
        ::setuid(identity.uid) != 0) {
      failed = errno;
    } else {
      ::execve(program.c_str(), argv, envp);
      failed = errno;
    }
    (void)!::write(report[1], &failed, sizeof failed);
    ::_exit(127);
  }
  ::close(report[1]);
  int failed = 0;
  ssize_t got = 0;
  do {
    got = ::read(report[0], &failed, sizeof failed);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == sizeof failed) {
    ::waitpid(pid, nullptr, 0);
    return errnoError(failed);
  }
  return pid;
}

}  // namespace

Result<Companion> startCompanion(const CompanionRun& run) {
  auto identity = companionIdentity(run.restricted);
  if (!identity) return fail(wrap(identity.error(), "starting " + run.program));
  Descriptor output, readEnd;
  if (run.output == CompanionOutput::appendFile) {
    output.fd = ::open(run.outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (output.fd < 0) {
      return fail(wrap(errnoErrorValue(errno), "could not open " + run.outputFile));
    }
  } else if (run.output == CompanionOutput::pipe) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return fail(wrap(errnoErrorValue(errno), "pipe"));
    readEnd.fd = ends[0];
    output.fd = ends[1];
  }
  auto env = run.env;
  if (!run.homeDir.empty()) env.emplace_back("HOME", run.homeDir);
  CStrings envp(environmentWith(env));
  CStrings argv(run.program, run.args);
  if (const std::optional<Identity> account = *identity; account) {
    auto pid =
        spawnAs(*account, run.program, argv.pointers(), envp.pointers(), output.fd, run.workingDir);
    if (!pid) return fail(wrap(pid.error(), "starting " + run.program));
    Companion started;
    started.child = ChildProcess{*pid};
    if (readEnd.fd >= 0) started.output = OutputPipe{std::exchange(readEnd.fd, -1)};
    return started;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (output.fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, output.fd, 1);
    posix_spawn_file_actions_adddup2(&actions, output.fd, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  if (!run.workingDir.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, run.workingDir.c_str());
  }
  // Nothing that another thread opened without close-on-exec reaches it.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  initSpawnAttributes(attributes, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  int spawnError = posix_spawn(&pid, run.program.c_str(), &actions, &attributes, argv.pointers(),
                               envp.pointers());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawnError != 0) return fail(wrap(errnoErrorValue(spawnError), "starting " + run.program));
  Companion started;
  started.child = ChildProcess{pid};
  if (readEnd.fd >= 0) started.output = OutputPipe{std::exchange(readEnd.fd, -1)};
  return started;
}

Result<std::size_t> readPipe(OutputPipe& pipe, char* buffer, std::size_t size) {
  while (true) {
    ssize_t got = ::read(static_cast<int>(pipe.handle), buffer, size);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return errnoError(errno);
  }
}

void endChildTree(ChildProcess& child) {
  // The companion leads a session of its own: the whole session goes.
  if (child.handle > 0) killGroup(static_cast<pid_t>(child.handle));
}

std::int64_t childProcessId(const ChildProcess& child) {
  return child.handle;
}

namespace {

// The fields of /proc/PID/stat that tell a process apart and place it.
struct ProcessStat {
  char state = '?';
  pid_t group = 0;
  pid_t session = 0;
  std::string start;  // clock ticks after boot
};

std::optional<ProcessStat> readProcessStat(std::int64_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::optional<std::string> content =
      readSystemText("/proc/" + std::to_string(pid) + "/stat");
  if (!content) return std::nullopt;
  const std::string& text = *content;
  // The command name in parentheses may hold spaces; the fields after it do not.
  auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  ProcessStat stat;
  // After the name: state is field 3, the process group 5, the session 6,
  // the start time 22.
  for (int index = 3; index <= 22 && (fields >> field); ++index) {
    if (index == 3) stat.state = field.empty() ? '?' : field[0];
    if (index == 5) stat.group = static_cast<pid_t>(std::atol(field.c_str()));
    if (index == 6) stat.session = static_cast<pid_t>(std::atol(field.c_str()));
    if (index == 22) stat.start = field;
  }
  if (stat.start.empty()) return std::nullopt;
  return stat;
}

// A descriptor that names one process and never another that is given its
// id later (Linux 5.3 and later; -1 before, and nothing is ended then).
int openPidfd(std::int64_t pid) {
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return -1;
  return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0U));
}

// Fails with ESRCH once the process that the descriptor names has ended,
// whoever holds its id by then.
bool signalThrough(int pidfd, int signal) {
  return ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0U) == 0;
}

// A pidfd turns readable when its process ends.
bool hasEnded(int pidfd) {
  pollfd ready{pidfd, POLLIN, 0};
  return ::poll(&ready, 1, 0) != 0;
}

// Opens the process and keeps the descriptor only when the stamp read after
// the opening is the judged one: a process given the id before the opening
// started later and shows another stamp, so a match means that the
// descriptor names the judged process.
bool openIfStamp(std::int64_t pid, std::string_view stamp, Descriptor& opened) {
  if (stamp.empty()) return false;
  opened.fd = openPidfd(pid);
  return opened.fd >= 0 && processStartStamp(pid) == stamp;
}

// Kills, each through a pidfd of its own, every process of the session or
// process group that `leader` leads. The leader is stopped and checked to
// be running before every kill: while it holds its id, Linux gives no other
// process that id, so no other session or group can bear it. Rounds go on
// while they find processes that an earlier kill missed (started meanwhile
// by one not yet killed).
void killLedProcesses(pid_t leader, int leaderPidfd) {
  std::vector<std::int64_t> killed;
  for (int round = 0; round < 10; ++round) {
    bool more = false;
    std::error_code error;
    for (std::filesystem::directory_iterator walk("/proc", error), end; !error && walk != end;
         walk.increment(error)) {
      const std::string name = walk->path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::int64_t pid = std::stoll(name);
      if (pid == leader || std::find(killed.begin(), killed.end(), pid) != killed.end()) continue;
      auto led = [leader](const std::optional<ProcessStat>& stat) {
        return stat && stat->state != 'Z' && (stat->session == leader || stat->group == leader);
      };
      if (!led(readProcessStat(pid))) continue;
      Descriptor member;
      member.fd = openPidfd(pid);
      // Read again after the opening: should the descriptor name a process
      // that ended before it, the kill below fails and reaches no one.
      if (member.fd < 0 || !led(readProcessStat(pid))) continue;
      if (hasEnded(leaderPidfd)) return;
      if (signalThrough(member.fd, SIGKILL)) {
        killed.push_back(pid);
        more = true;
      }
    }
    if (!more) return;
  }
}

}  // namespace

std::optional<std::string> processStartStamp(std::int64_t pid) {
  auto stat = readProcessStat(pid);
  if (!stat || stat->state == 'Z') return std::nullopt;  // ended, not yet reaped
  return stat->start;
}

bool endProcessIfStamp(std::int64_t pid, std::string_view stamp) {
  Descriptor process;
  return openIfStamp(pid, stamp, process) && signalThrough(process.fd, SIGKILL);
}

bool endLeftoverProcess(std::int64_t pid, std::string_view stamp) {
  Descriptor leader;
  if (!openIfStamp(pid, stamp, leader)) return false;
  // Stopped, the leader can neither end by itself and give up its id nor
  // start anything more while what it started is killed.
  if (!signalThrough(leader.fd, SIGSTOP)) return false;
  killLedProcesses(static_cast<pid_t>(pid), leader.fd);
  return signalThrough(leader.fd, SIGKILL);
}

std::vector<RunningProcess> listProcesses() {
  std::vector<RunningProcess> found;
  std::error_code error;
  for (std::filesystem::directory_iterator walk("/proc", error), end; !error && walk != end;
       walk.increment(error)) {
    const std::string name = walk->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    RunningProcess process;
    process.pid = std::stoll(name);
    // The stamp read before and after the image: when both agree, the image
    // is of the process with that stamp.
    auto before = processStartStamp(process.pid);
    std::error_code linkError;
    auto image = std::filesystem::read_symlink(walk->path() / "exe", linkError);
    if (!linkError) process.image = image.string();
    if (before && processStartStamp(process.pid) == before) process.stamp = *before;
    found.push_back(std::move(process));
  }
  return found;
}

std::vector<std::string> runningProgramNames() {
  std::vector<std::string> names;
  std::error_code error;
  for (std::filesystem::directory_iterator walk("/proc", error), end; !error && walk != end;
       walk.increment(error)) {
    const std::string name = walk->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that has ended and waits for its parent (a zombie) runs no
    // longer, though its name stays.
    std::ifstream stat(walk->path() / "stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z') continue;
    // The kernel's name is cut at 15 bytes; the executable's base name is
    // whole, but unreadable for another user's process without root.
    std::ifstream comm(walk->path() / "comm");
    std::string shortName;
    if (std::getline(comm, shortName) && !shortName.empty()) names.push_back(shortName);
    std::error_code linkError;
    auto image = std::filesystem::read_symlink(walk->path() / "exe", linkError);
    if (!linkError && !image.filename().empty()) names.push_back(image.filename().string());
  }
  return names;
}

}  // namespace tarvo::platform
