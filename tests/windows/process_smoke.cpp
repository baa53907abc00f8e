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
//   process-smoke restricted       a restricted companion acts as neither
//                                  LocalSystem nor the Administrators, with no
//                                  privilege but passing through folders, at
//                                  medium integrity
//   process-smoke environment      a tool gets exactly the environment given
//   process-smoke processes        the process list names a child's image
//                                  and stamp; ending it by a stamp that is
//                                  not its own leaves it, by its own ends
//                                  that one process
//   process-smoke listener         the listener of a loopback port is told
//   process-smoke image            the running image is read whole and can
//                                  be neither written nor removed once pinned
//   process-smoke browser          elevated, a browser is never started with
//                                  our token
//
// The same executable is also the tools those checks start (the modes below
// the line in `main`), and, copied under another name, a planted fake.
//
// Handle checks use the C runtime's own pipe and spawn calls: they create
// inheritable handles the way an unrelated part of a program could.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sddl.h>
#include <tlhelp32.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/authenticode.hpp"
#include "platform/env.hpp"
#include "platform/net.hpp"
#include "platform/process.hpp"
#include "platform/win32/wide.hpp"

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

void note(const std::string& text) {
  std::printf("note %s\n", text.c_str());
}

bool underWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// What a token lets its holder do, as the restricted companion reports it.
struct TokenFacts {
  std::string user;
  bool system = false;          // acts as LocalSystem
  bool administrators = false;  // acts as the Administrators group
  std::vector<std::string> privileges;
  unsigned long integrity = 0;

  [[nodiscard]] std::string line() const {
    std::string names;
    for (const auto& name : privileges) names += (names.empty() ? "" : ",") + name;
    char integrityText[32];
    std::snprintf(integrityText, sizeof integrityText, "0x%lx", integrity);
    return "user=" + user + " system=" + (system ? "1" : "0") +
           " administrators=" + (administrators ? "1" : "0") + " integrity=" + integrityText +
           " privileges=" + (names.empty() ? "none" : names);
  }
};

std::vector<BYTE> tokenPart(HANDLE token, TOKEN_INFORMATION_CLASS part) {
  DWORD size = 0;
  ::GetTokenInformation(token, part, nullptr, 0, &size);
  std::vector<BYTE> buffer(size);
  if (size == 0 || !::GetTokenInformation(token, part, buffer.data(), size, &size)) buffer.clear();
  return buffer;
}

bool sameWellKnown(PSID sid, WELL_KNOWN_SID_TYPE type) {
  BYTE known[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof known;
  return ::CreateWellKnownSid(type, nullptr, known, &size) && ::EqualSid(sid, known);
}

TokenFacts tokenFacts(HANDLE token) {
  TokenFacts facts;
  auto user = tokenPart(token, TokenUser);
  if (!user.empty()) {
    const SID_AND_ATTRIBUTES& entry = reinterpret_cast<TOKEN_USER*>(user.data())->User;
    LPWSTR text = nullptr;
    if (::ConvertSidToStringSidW(entry.Sid, &text)) {
      facts.user = tarvo::platform::narrow(text);
      ::LocalFree(text);
    }
    facts.system = sameWellKnown(entry.Sid, WinLocalSystemSid) &&
                   (entry.Attributes & SE_GROUP_USE_FOR_DENY_ONLY) == 0;
  }
  auto groups = tokenPart(token, TokenGroups);
  if (!groups.empty()) {
    const auto* list = reinterpret_cast<TOKEN_GROUPS*>(groups.data());
    for (DWORD i = 0; i < list->GroupCount; ++i) {
      const SID_AND_ATTRIBUTES& entry = list->Groups[i];
      bool enabled = (entry.Attributes & SE_GROUP_ENABLED) != 0 &&
                     (entry.Attributes & SE_GROUP_USE_FOR_DENY_ONLY) == 0;
      if (!enabled) continue;
      facts.system = facts.system || sameWellKnown(entry.Sid, WinLocalSystemSid);
      facts.administrators =
          facts.administrators || sameWellKnown(entry.Sid, WinBuiltinAdministratorsSid);
    }
  }
  auto privileges = tokenPart(token, TokenPrivileges);
  if (!privileges.empty()) {
    const auto* list = reinterpret_cast<TOKEN_PRIVILEGES*>(privileges.data());
    for (DWORD i = 0; i < list->PrivilegeCount; ++i) {
      LUID luid = list->Privileges[i].Luid;
      wchar_t name[128];
      DWORD length = 128;
      facts.privileges.push_back(::LookupPrivilegeNameW(nullptr, &luid, name, &length)
                                     ? tarvo::platform::narrow(name)
                                     : "?");
    }
  }
  auto label = tokenPart(token, TokenIntegrityLevel);
  if (!label.empty()) {
    PSID sid = reinterpret_cast<TOKEN_MANDATORY_LABEL*>(label.data())->Label.Sid;
    facts.integrity = *::GetSidSubAuthority(sid, *::GetSidSubAuthorityCount(sid) - 1);
  }
  return facts;
}

TokenFacts ownTokenFacts() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  TokenFacts facts = tokenFacts(token);
  ::CloseHandle(token);
  return facts;
}

// Reads "key=value" out of a report line.
std::string field(const std::string& line, const std::string& key) {
  auto at = line.find(key + "=");
  if (at == std::string::npos) return {};
  at += key.size() + 1;
  return line.substr(at, line.find(' ', at) - at);
}

void restricted() {
  using namespace tarvo::platform;
  CompanionRun run;
  run.program = self();
  run.args = {"token-report"};
  run.output = CompanionOutput::pipe;
  run.restricted = true;
  run.env = {{"TARVO_SMOKE_ADDED", "yes"}};
  // Ours, not the companion account's: its environment must not carry it.
  ::SetEnvironmentVariableW(L"TARVO_SMOKE_STARTER_ONLY", L"1");
  auto started = startCompanion(run);
  ::SetEnvironmentVariableW(L"TARVO_SMOKE_STARTER_ONLY", nullptr);
  check(started.has_value(),
        "a restricted companion starts" + (started ? "" : ": " + started.error().text));
  if (!started) return;
  std::string report;
  char buffer[512];
  while (true) {
    auto got = readPipe(started->output, buffer, sizeof buffer);
    if (!got || *got == 0) break;
    report.append(buffer, *got);
  }
  waitChildExit(started->child);
  (void)waitChild(started->child);
  report = report.substr(0, report.find_first_of("\r\n"));
  check(report.starts_with("token "), "the companion reported its token (" + report + ")");
  if (!report.starts_with("token ")) return;

  // Each fact, with what this process's own token says for comparison: a
  // system that runs the companion with the starter's token (Wine) shows
  // the same there, and that is a note, not a failure of ours.
  check(field(report, "added") == "yes",
        "the companion has the variable it was given (" + report + ")");
  check(field(report, "starter") == "-",
        "the companion's environment is built for its account, without the starter's "
        "variables (" +
            report + ")");
  const TokenFacts own = ownTokenFacts();
  const bool wine = underWine();
  const std::string ownPrivileges = own.line().substr(own.line().find("privileges="));
  struct Fact {
    const char* what;
    bool holds;
    std::string ownValue;
    std::string reported;
  } facts[] = {
      {"it does not act as LocalSystem", field(report, "system") == "0", own.system ? "1" : "0",
       field(report, "system")},
      {"it does not act as the Administrators", field(report, "administrators") == "0",
       own.administrators ? "1" : "0", field(report, "administrators")},
      {"it holds no privilege but passing through folders",
       field(report, "privileges") == "none" ||
           field(report, "privileges") == "SeChangeNotifyPrivilege",
       field(ownPrivileges, "privileges"), field(report, "privileges")},
      {"it runs at medium integrity", field(report, "integrity") == "0x2000",
       field(own.line(), "integrity"), field(report, "integrity")},
  };
  if (field(report, "user") != "S-1-5-19") {
    note("the companion runs as " + field(report, "user") +
         ", not Local Service: only LocalSystem may log Local Service on, so the starter's own "
         "token was restricted instead");
  }
  for (const auto& fact : facts) {
    if (!fact.holds && wine && fact.reported == fact.ownValue) {
      note(std::string(fact.what) + ": not shown, Wine leaves it as in the starter's own token (" +
           fact.reported + ")");
      continue;
    }
    check(fact.holds, std::string(fact.what) + " (" + report + ")");
  }
}

// Splits a tool's output into lines without their CR LF.
std::vector<std::string> outputLines(const std::string& output) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    std::string line = output.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += (text.empty() ? "" : " | ") + line;
  return text;
}

void environment() {
  using Env = std::vector<std::pair<std::string, std::string>>;
  // No SystemRoot among them: Wine sets that one itself, at the end.
  struct Case {
    const char* what;
    Env given;
    std::vector<std::string> expected;  // in the order the child sees them
  } cases[] = {
      {"variables arrive sorted by name regardless of case, alone",
       {{"TARVO_Z", "last"}, {"tarvo_a", "first"}, {"Tarvo_M", "with = sign"}},
       {"tarvo_a=first", "Tarvo_M=with = sign", "TARVO_Z=last"}},
      {"of two names that differ in case only, the later one stays",
       {{"TARVO_DUP", "replaced"}, {"TARVO_B", "b"}, {"tarvo_dup", "kept"}},
       {"TARVO_B=b", "tarvo_dup=kept"}},
      {"an empty value stays", {{"TARVO_EMPTY", ""}}, {"TARVO_EMPTY="}},
      {"no variables at all", {}, {}},
  };
  // What a system adds to every process's environment by itself (Wine:
  // its WINE... variables) is set apart and named in a note.
  std::vector<std::string> addedNames;
  for (const auto& item : cases) {
    auto ran = runCaptured({self(), {"print-env"}, 20s, item.given});
    if (!ran) {
      check(false, std::string(item.what) + ": " + ran.error().text);
      continue;
    }
    std::vector<std::string> seen;
    std::vector<std::string> added;
    for (auto& line : outputLines(ran->output)) {
      bool ours = false;
      for (const auto& [name, value] : item.given) {
        ours = ours || lower(line).starts_with(lower(name) + "=");
      }
      (ours ? seen : added).push_back(line);
    }
    check(seen == item.expected, std::string(item.what) + " (" + joined(seen) + ")");
    for (const auto& line : added) {
      std::string name = line.substr(0, line.find('=', 1));
      if (std::find(addedNames.begin(), addedNames.end(), name) == addedNames.end()) {
        addedNames.push_back(name);
      }
    }
  }
  if (!addedNames.empty()) {
    note("the system adds to every environment given: " + joined(addedNames));
  }
  auto refused = runCaptured({self(), {"print-env"}, 20s, Env{{"BAD=NAME", "x"}}});
  check(!refused, "a name with '=' in it is refused before anything starts");

  ::SetEnvironmentVariableW(L"TARVO_SMOKE_CURRENT", L"a=b");
  ::SetEnvironmentVariableW(L"=T:", L"T:\\drive-memory");
  auto current = tarvo::platform::currentEnvironment();
  bool found =
      std::find(current.begin(), current.end(),
                std::pair<std::string, std::string>{"TARVO_SMOKE_CURRENT", "a=b"}) != current.end();
  bool hidden = std::none_of(current.begin(), current.end(), [](const auto& entry) {
    return entry.first.empty() || entry.first.starts_with('=');
  });
  check(found, "this process's environment holds a variable set here, its value whole");
  check(hidden, "this process's environment leaves out the drive entries (=T:)");
}

void processes() {
  using namespace tarvo::platform;
  CompanionRun run;
  run.program = self();
  run.args = {"sleep"};
  auto started = startCompanion(run);
  check(started.has_value(), "a child starts" + (started ? "" : ": " + started.error().text));
  if (!started) return;
  const std::int64_t child = childProcessId(started->child);
  const std::int64_t ours = ::GetCurrentProcessId();
  auto list = listProcesses();
  auto listed = [&list](std::int64_t pid) -> std::optional<RunningProcess> {
    for (const auto& process : list) {
      if (process.pid == pid) return process;
    }
    return std::nullopt;
  };
  for (auto [who, pid] : {std::pair{"the child", child}, std::pair{"this process", ours}}) {
    auto process = listed(pid);
    std::string image = process ? process->image : "not listed";
    check(process && lower(image) == lower(self()),
          std::string(who) + " is listed with its image (" + image + ")");
    check(process && !process->stamp.empty() && process->stamp == processStartStamp(pid),
          std::string(who) + " is listed with its start stamp");
  }
  const std::string stamp = processStartStamp(child).value_or("");
  check(!endProcessIfStamp(child, stamp + "1") && processStartStamp(child) == stamp,
        "a stamp that is not the child's leaves it running");
  check(endProcessIfStamp(child, stamp), "the child is ended by its id and stamp");
  check(waitUntil([&] { return !processStartStamp(child).has_value(); }, 5s),
        "ending the child by its id and stamp ends it");
  check(processStartStamp(ours).has_value(), "this process goes on");
  check(!endProcessIfStamp(0, "1"), "no process: nothing happens");
  waitChildExit(started->child);
  (void)waitChild(started->child);
}

void listener() {
  WSADATA data;
  ::WSAStartup(MAKEWORD(2, 2), &data);
  const std::int64_t ours = ::GetCurrentProcessId();
  // A socket bound to the address on a port the system picks; listening or not.
  auto openSocket = [](const char* address, bool listening, int& port) {
    SOCKET sock = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &at.sin_addr);
    int length = sizeof at;
    if (sock == INVALID_SOCKET || ::bind(sock, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        (listening && ::listen(sock, 4) != 0) ||
        ::getsockname(sock, reinterpret_cast<sockaddr*>(&at), &length) != 0) {
      port = 0;
      return sock;
    }
    port = ntohs(at.sin_port);
    return sock;
  };
  struct Case {
    const char* what;
    const char* address;
    bool listening;
    bool expectOurs;
  } cases[] = {
      {"a listener on 127.0.0.1 is this process", "127.0.0.1", true, true},
      {"a listener on every address is this process", "0.0.0.0", true, true},
      {"a listener on 127.0.0.2 does not take 127.0.0.1", "127.0.0.2", true, false},
      {"a bound socket that does not listen is no listener", "127.0.0.1", false, false},
  };
  for (const auto& item : cases) {
    int port = 0;
    SOCKET sock = openSocket(item.address, item.listening, port);
    if (port == 0) {
      check(false, std::string(item.what) + ": could not open the socket");
      if (sock != INVALID_SOCKET) ::closesocket(sock);
      continue;
    }
    auto holder = tarvo::platform::loopbackListener(port);
    std::string shown = !holder                ? holder.error().text
                        : !holder->has_value() ? "none"
                                               : std::to_string(**holder);
    std::string what =
        std::string(item.what) + " (port " + std::to_string(port) + ": " + shown + ")";
    if (item.expectOurs && holder && *holder == std::optional<std::int64_t>(0) && underWine()) {
      // Wine lists the listener but not its process.
      check(true,
            std::string(item.what) + ": a listener is found (port " + std::to_string(port) + ")");
      note(std::string(item.what) + ": not shown, Wine reports no owning process (0)");
    } else {
      check(holder && (item.expectOurs ? *holder == std::optional<std::int64_t>(ours)
                                       : !holder->has_value()),
            what);
    }
    ::closesocket(sock);
  }
  int port = 0;
  ::closesocket(openSocket("127.0.0.1", true, port));
  auto freed = tarvo::platform::loopbackListener(port);
  check(freed && !freed->has_value(), "a port whose listener closed is free again");
}

// Opens the file with the access and full sharing; whether the system let it.
bool opens(const std::string& path, DWORD access) {
  HANDLE file = ::CreateFileW(tarvo::platform::widen(path).c_str(), access,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  ::CloseHandle(file);
  return true;
}

void image() {
  const std::string path = self();
  // Without the pin, for comparison: Windows lets a running program be
  // renamed (opened for delete), Wine lets it be written too.
  note(std::string("before pinning, opening the running program for writing was ") +
       (opens(path, GENERIC_WRITE) ? "allowed" : "refused") + ", for deleting " +
       (opens(path, DELETE) ? "allowed" : "refused"));
  tarvo::platform::pinExecutableImage();
  tarvo::platform::pinExecutableImage();  // a second call changes nothing
  auto bytes = tarvo::platform::readExecutableImage();
  std::string onDisk = slurp(fs::path(tarvo::platform::widen(path)));
  check(bytes && !onDisk.empty() && *bytes == onDisk,
        "the image read through the pinned handle is the file's bytes (" +
            (bytes ? std::to_string(bytes->size()) + " bytes" : bytes.error().text) + ")");
  auto again = tarvo::platform::readExecutableImage();
  check(again && bytes && *again == *bytes, "a second read gives the same bytes again");
  struct Refusal {
    const char* what;
    bool allowed;
  } refusals[] = {
      {"opening it for writing", opens(path, GENERIC_WRITE)},
      {"opening it for deleting or renaming", opens(path, DELETE)},
      {"renaming it",
       [&path] {
         std::wstring from = tarvo::platform::widen(path);
         std::wstring to = from + L".moved";
         if (!::MoveFileExW(from.c_str(), to.c_str(), 0)) return false;
         ::MoveFileExW(to.c_str(), from.c_str(), 0);
         return true;
       }()},
  };
  for (const auto& refusal : refusals) {
    check(!refusal.allowed, std::string(refusal.what) + " is refused while pinned");
  }
  check(opens(path, GENERIC_READ), "reading it is still allowed");
}

bool elevated() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  bool is = ::GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) &&
            elevation.TokenIsElevated != 0;
  ::CloseHandle(token);
  return is;
}

void browser() {
  if (!elevated()) {
    note(
        "not elevated here: the address would go to rundll32.exe as before; not run, so that "
        "no browser opens");
    return;
  }
  const std::string url = "https://smoke-test.invalid/tarvo";
  auto ran = runCaptured({self(), {"open-browser", url}, 60s});
  check(ran.has_value(), "the opener ran" + (ran ? "" : ": " + ran.error().text));
  if (!ran) return;
  bool opened = ran->output.find("result=ok") != std::string::npos;
  bool told = ran->output.find("Open this address in your browser: " + url) != std::string::npos &&
              ran->output.find("result=error") != std::string::npos;
  check(opened || told,
        "the desktop's Explorer opened the address, or the owner is told to (" + ran->output + ")");
  if (told) note("no desktop Explorer here: the address was printed for the owner");
  check(ran->output.find("children=0") != std::string::npos,
        "the opener started no program of its own (" + ran->output + ")");
}

// The processes that this process started.
int ownChildren() {
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  int children = 0;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more;
       more = ::Process32NextW(snapshot, &entry)) {
    // The console host the system gives a console program is not ours.
    if (entry.th32ParentProcessID == ::GetCurrentProcessId() &&
        lower(tarvo::platform::narrow(entry.szExeFile)) != "conhost.exe") {
      ++children;
    }
  }
  ::CloseHandle(snapshot);
  return children;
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
  } else if (mode == "restricted") {
    restricted();
  } else if (mode == "environment") {
    environment();
  } else if (mode == "processes") {
    processes();
  } else if (mode == "listener") {
    listener();
  } else if (mode == "image") {
    image();
  } else if (mode == "browser") {
    browser();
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
  } else if (mode == "token-report") {
    auto variable = [](const char* name) {
      const char* value = std::getenv(name);
      return std::string(value != nullptr && *value != '\0' ? value : "-");
    };
    std::printf("token %s added=%s starter=%s\n", ownTokenFacts().line().c_str(),
                variable("TARVO_SMOKE_ADDED").c_str(),
                variable("TARVO_SMOKE_STARTER_ONLY").c_str());
    return 0;
  } else if (mode == "print-env") {
    // Exactly what the block holds, drive entries and all.
    wchar_t* block = ::GetEnvironmentStringsW();
    for (const wchar_t* entry = block; entry != nullptr && *entry != L'\0';
         entry += std::wcslen(entry) + 1) {
      std::printf("%s\n", tarvo::platform::narrow(entry).c_str());
    }
    ::FreeEnvironmentStringsW(block);
    return 0;
  } else if (mode == "open-browser" && args.size() == 2) {
    auto opened = tarvo::platform::openInBrowser(args[1]);
    std::printf("result=%s\n", opened ? "ok" : ("error " + opened.error().text).c_str());
    std::printf("children=%d\n", ownChildren());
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
                 "signature | restricted | environment | processes | listener | image | "
                 "browser\n");
    return 2;
  }
  return failures == 0 ? 0 : 1;
}
