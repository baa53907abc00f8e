#include <windows.h>

#include <shlobj.h>

#include <cwchar>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>

#include "platform/env.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "platform/win32/wide.hpp"

namespace tarvo::platform {

namespace {

// Quotes one argument so that CommandLineToArgvW gives it back unchanged.
void appendQuoted(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  for (auto it = arg.begin();; ++it) {
    std::size_t backslashes = 0;
    while (it != arg.end() && *it == L'\\') {
      ++it;
      ++backslashes;
    }
    if (it == arg.end()) {
      line.append(backslashes * 2, L'\\');
      break;
    }
    if (*it == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    line += *it;
  }
  line += L'"';
}

struct Handle {
  HANDLE value = nullptr;
  Handle() = default;
  explicit Handle(HANDLE handle) : value(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { close(); }
  void close() {
    if (value != nullptr && value != INVALID_HANDLE_VALUE) ::CloseHandle(value);
    value = nullptr;
  }
};

using Clock = std::chrono::steady_clock;

// After the child has ended, a grandchild may still hold the pipe; its output
// is read for this long and then abandoned.
constexpr auto drainGrace = std::chrono::milliseconds(100);

// The program's name, then each argument, quoted as the C runtime splits them.
std::wstring commandLineFor(const std::wstring& program, const std::vector<std::string>& args) {
  std::wstring line;
  appendQuoted(line, program);
  for (const auto& arg : args) {
    line += L' ';
    appendQuoted(line, widen(arg));
  }
  return line;
}

bool isFile(const std::wstring& path) {
  DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::wstring systemFolder() {
  wchar_t buffer[MAX_PATH];
  UINT length = ::GetSystemDirectoryW(buffer, MAX_PATH);
  return length == 0 || length >= MAX_PATH ? std::wstring() : std::wstring(buffer, length);
}

// The system's own Windows folder: unlike GetWindowsDirectoryW it is never a
// per-user folder on a terminal server.
std::wstring windowsFolder() {
  wchar_t buffer[MAX_PATH];
  UINT length = ::GetSystemWindowsDirectoryW(buffer, MAX_PATH);
  return length == 0 || length >= MAX_PATH ? std::wstring() : std::wstring(buffer, length);
}

// From the registry, not the environment: a user's own ProgramFiles variable
// must not move where a LocalSystem service looks for nvidia-smi.exe.
std::wstring programFilesFolder() {
  wchar_t* path = nullptr;
  std::wstring folder;
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_ProgramFiles, 0, nullptr, &path))) folder = path;
  ::CoTaskMemFree(path);
  return folder;
}

// Windows' own tools and NVIDIA's have fixed homes. A LocalSystem service that
// looked them up on PATH would run whatever a user put in a writable PATH
// folder, so these names never go through PATH; nullopt means the tool name
// is not one of them.
std::optional<std::vector<std::wstring>> fixedHomes(const std::string& name) {
  static constexpr std::array systemTools = {"sc.exe",       "icacls.exe",   "takeown.exe",
                                             "tasklist.exe", "taskkill.exe", "schtasks.exe",
                                             "rundll32.exe"};
  for (const char* tool : systemTools) {
    if (equalFold(name, tool)) return std::vector<std::wstring>{systemFolder()};
  }
  if (equalFold(name, "explorer.exe")) return std::vector<std::wstring>{windowsFolder()};
  if (equalFold(name, "nvidia-smi.exe")) {
    return std::vector<std::wstring>{systemFolder(),
                                     programFilesFolder() + L"\\NVIDIA Corporation\\NVSMI"};
  }
  return std::nullopt;
}

std::unexpected<Error> notFound(const std::string& program) {
  if (fixedHomes(program)) {
    return fail("exec: \"" + program + "\": executable file not found in its system folder",
                ErrorKind::notFound);
  }
  return fail("exec: \"" + program + "\": executable file not found in %PATH%",
              ErrorKind::notFound);
}

// Tools write their output in the OEM code page (the console's); the rest of
// the program, the heartbeat's JSON above all, needs UTF-8.
std::string oemToUtf8(const std::string& bytes) {
  if (bytes.empty()) return bytes;
  UINT codePage = ::GetOEMCP();
  int length =
      ::MultiByteToWideChar(codePage, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  if (length <= 0) return bytes;
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  ::MultiByteToWideChar(codePage, 0, bytes.data(), static_cast<int>(bytes.size()), wide.data(),
                        length);
  return narrow(wide);
}

// A pipe whose read end allows overlapped reads, so that one wait covers the
// child's end, the output and the deadline, and a grandchild that keeps the
// write end open can be abandoned at any moment. Anonymous pipes cannot do
// overlapped I/O, hence a uniquely named one.
Status createOutputPipe(Handle& readEnd, Handle& writeEnd) {
  static std::atomic<unsigned> serial{0};
  std::wstring name = L"\\\\.\\pipe\\tarvo-run-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                      std::to_wstring(serial.fetch_add(1));
  readEnd.value = ::CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 65536, 0,
      nullptr);
  if (readEnd.value == INVALID_HANDLE_VALUE) {
    readEnd.value = nullptr;
    return windowsFailure(::GetLastError());
  }
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  writeEnd.value = ::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
  if (writeEnd.value == INVALID_HANDLE_VALUE) {
    writeEnd.value = nullptr;
    return windowsFailure(::GetLastError());
  }
  return {};
}

// The only handles a child may inherit. Without the list, every inheritable
// handle of this process goes along, so two tools started at the same time
// would each hold the other's pipe open.
struct InheritList {
  std::vector<char> storage;
  HANDLE handles[2] = {};
  ~InheritList() {
    if (!storage.empty()) {
      ::DeleteProcThreadAttributeList(
          reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data()));
    }
  }
  LPPROC_THREAD_ATTRIBUTE_LIST list() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  }
};

Status buildInheritList(InheritList& inherit, HANDLE input, HANDLE output) {
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> storage(size);
  if (!::InitializeProcThreadAttributeList(
          reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data()), 1, 0, &size)) {
    return windowsFailure(::GetLastError());
  }
  inherit.storage = std::move(storage);
  inherit.handles[0] = input;
  inherit.handles[1] = output;
  if (!::UpdateProcThreadAttribute(inherit.list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                   inherit.handles, sizeof inherit.handles, nullptr, nullptr)) {
    return windowsFailure(::GetLastError());
  }
  return {};
}

// The environment block: this process's variables, less those that the
// added ones replace (names compare regardless of case), then the added.
std::wstring environmentBlock(const std::vector<std::pair<std::string, std::string>>& env) {
  std::wstring block;
  if (wchar_t* current = ::GetEnvironmentStringsW()) {
    for (const wchar_t* entry = current; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
      std::wstring_view text(entry);
      bool replaced = false;
      for (const auto& [name, value] : env) {
        std::wstring wide = widen(name) + L"=";
        replaced = replaced ||
                   (text.size() >= wide.size() &&
                    ::CompareStringOrdinal(text.data(), static_cast<int>(wide.size()), wide.data(),
                                           static_cast<int>(wide.size()), TRUE) == CSTR_EQUAL);
      }
      if (!replaced) {
        block.append(text);
        block.push_back(L'\0');
      }
    }
    ::FreeEnvironmentStringsW(current);
  }
  for (const auto& [name, value] : env) {
    block += widen(name + "=" + value);
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

DWORD millisecondsUntil(Clock::time_point moment) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(moment - Clock::now()).count();
  return static_cast<DWORD>(std::clamp<long long>(left, 0, 0x7ffffffe));
}

}  // namespace

std::optional<std::string> findExecutable(const std::string& name) {
  std::wstring wide = widen(name);
  if (name.find_first_of("\\/") != std::string::npos) {
    if (isFile(wide)) return name;
    return std::nullopt;
  }
  if (auto homes = fixedHomes(name)) {
    for (const auto& folder : *homes) {
      if (folder.empty()) continue;
      std::wstring candidate = folder + L"\\" + wide;
      if (isFile(candidate)) return narrow(candidate);
    }
    return std::nullopt;
  }
  // Only PATH is searched: never the current folder, where a downloaded file
  // could stand in for a system tool.
  auto path = lookupEnv("PATH");
  if (!path) return std::nullopt;
  std::wstring widePath = widen(*path);
  std::wstring found(MAX_PATH * 4, L'\0');
  DWORD length = ::SearchPathW(widePath.c_str(), wide.c_str(), nullptr,
                               static_cast<DWORD>(found.size()), found.data(), nullptr);
  if (length == 0 || length >= found.size()) return std::nullopt;
  found.resize(length);
  return narrow(found);
}

Result<ProcessOutcome> runCaptured(const ProcessRun& run) {
  auto program = findExecutable(run.program);
  if (!program) return notFound(run.program);
  std::wstring application = widen(*program);
  std::wstring commandLine = commandLineFor(widen(run.program), run.args);

  Handle readEnd, writeEnd, nul;
  if (auto created = createOutputPipe(readEnd, writeEnd); !created) {
    return fail(wrap(created.error(), "starting " + run.program));
  }
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  nul.value = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                            OPEN_EXISTING, 0, nullptr);
  if (nul.value == INVALID_HANDLE_VALUE) {
    nul.value = nullptr;
    return fail(wrap(windowsError(::GetLastError()), "starting " + run.program));
  }
  InheritList inherit;
  if (auto built = buildInheritList(inherit, nul.value, writeEnd.value); !built) {
    return fail(wrap(built.error(), "starting " + run.program));
  }

  // A job object lets a time-out end the whole tree the tool started.
  Handle job;
  job.value = ::CreateJobObjectW(nullptr, nullptr);
  if (job.value != nullptr) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    ::SetInformationJobObject(job.value, JobObjectExtendedLimitInformation, &limits, sizeof limits);
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  startup.StartupInfo.wShowWindow = SW_HIDE;
  startup.StartupInfo.hStdInput = nul.value;
  startup.StartupInfo.hStdOutput = writeEnd.value;
  startup.StartupInfo.hStdError = writeEnd.value;
  startup.lpAttributeList = inherit.list();
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT |
                            EXTENDED_STARTUPINFO_PRESENT,
                        nullptr, nullptr, &startup.StartupInfo, &info)) {
    Error cause = windowsError(::GetLastError());
    return fail(wrap(cause, "starting " + run.program));
  }
  Handle process{info.hProcess}, thread{info.hThread};
  if (job.value != nullptr) ::AssignProcessToJobObject(job.value, process.value);
  ::ResumeThread(thread.value);
  // Only the child (and what it starts) holds the write end now, so the read
  // ends once they have all closed it.
  writeEnd.close();

  Handle readDone{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  if (readDone.value == nullptr) {
    if (job.value != nullptr) ::TerminateJobObject(job.value, 1);
    ::TerminateProcess(process.value, 1);
    return fail(wrap(windowsError(::GetLastError()), "reading the output of " + run.program));
  }
  OVERLAPPED overlapped{};
  overlapped.hEvent = readDone.value;
  std::string raw;
  char buffer[16384];
  auto keep = [&](DWORD got) {
    std::size_t room = capturedOutputLimit - std::min(raw.size(), capturedOutputLimit);
    raw.append(buffer, std::min<std::size_t>(got, room));
  };

  ProcessOutcome outcome;
  const auto deadline = Clock::now() + run.deadline;
  auto drainUntil = Clock::time_point::max();
  bool exited = false;
  bool pipeOpen = true;
  bool readPending = false;
  while (true) {
    if (pipeOpen && !readPending) {
      ::ResetEvent(readDone.value);
      // Finished at once or not, the event tells and GetOverlappedResult counts.
      if (::ReadFile(readEnd.value, buffer, sizeof buffer, nullptr, &overlapped) ||
          ::GetLastError() == ERROR_IO_PENDING) {
        readPending = true;
      } else {
        pipeOpen = false;  // every writer has closed its end
      }
    }
    auto now = Clock::now();
    if (exited && (!pipeOpen || now >= drainUntil)) break;
    if (!exited && now >= deadline) {
      if (job.value != nullptr) ::TerminateJobObject(job.value, 1);
      ::TerminateProcess(process.value, 1);
      ::WaitForSingleObject(process.value, INFINITE);
      outcome.timedOut = true;
      break;
    }
    HANDLE waitOn[2];
    DWORD count = 0;
    if (!exited) waitOn[count++] = process.value;
    if (readPending) waitOn[count++] = readDone.value;
    DWORD waitMs = millisecondsUntil(exited ? drainUntil : deadline);
    DWORD woken = ::WaitForMultipleObjects(count, waitOn, FALSE, waitMs);
    if (woken >= WAIT_OBJECT_0 + count) continue;  // time-out: checked above
    HANDLE signalled = waitOn[woken - WAIT_OBJECT_0];
    if (signalled == process.value) {
      exited = true;
      drainUntil = Clock::now() + drainGrace;
      continue;
    }
    DWORD got = 0;
    readPending = false;
    if (::GetOverlappedResult(readEnd.value, &overlapped, &got, FALSE)) {
      keep(got);
    } else {
      pipeOpen = false;
    }
  }
  if (readPending) {
    // The buffer and the OVERLAPPED must outlive the read: cancel and wait.
    DWORD got = 0;
    ::CancelIoEx(readEnd.value, &overlapped);
    ::GetOverlappedResult(readEnd.value, &overlapped, &got, TRUE);
  }

  if (outcome.timedOut) {
    outcome.exitCode = -1;
    return outcome;
  }
  DWORD exitCode = 0;
  ::GetExitCodeProcess(process.value, &exitCode);
  outcome.exitCode = static_cast<int>(exitCode);
  outcome.output = oemToUtf8(raw);
  return outcome;
}

Status startDetached(const ProcessRun& run) {
  auto program = findExecutable(run.program);
  if (!program) return notFound(run.program);
  auto child = startBackground(*program, run.args, {});
  if (!child) return fail(child.error());
  return {};  // the handle closes with `child`; the program runs on
}

Status openInBrowser(const std::string& url) {
  return startDetached({"rundll32.exe", {"url.dll,FileProtocolHandler", url}, {}});
}

Result<ChildProcess> startBackground(const std::string& program,
                                     const std::vector<std::string>& args,
                                     const std::vector<std::pair<std::string, std::string>>& env) {
  std::wstring block = environmentBlock(env);
  std::wstring application = widen(program);
  std::wstring commandLine = commandLineFor(application, args);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                        CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP,
                        block.data(), nullptr, &startup, &info)) {
    Error cause = windowsError(::GetLastError());
    return fail(wrap(cause, "starting " + program));
  }
  ::CloseHandle(info.hThread);
  return ChildProcess{reinterpret_cast<std::intptr_t>(info.hProcess)};
}

Result<ChildProcess> startAttached(const std::string& program,
                                   const std::vector<std::string>& args) {
  std::wstring application = widen(program);
  std::wstring commandLine = commandLineFor(application, args);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  // No new console and no inherited handles: a console program shares ours,
  // a window needs none.
  if (!::CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                        CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &startup, &info)) {
    Error cause = windowsError(::GetLastError());
    return fail(wrap(cause, "starting " + program));
  }
  ::CloseHandle(info.hThread);
  return ChildProcess{reinterpret_cast<std::intptr_t>(info.hProcess)};
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    if (handle != 0) ::CloseHandle(reinterpret_cast<HANDLE>(handle));
    if (job != 0) ::CloseHandle(reinterpret_cast<HANDLE>(job));
    handle = std::exchange(other.handle, 0);
    job = std::exchange(other.job, 0);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (handle != 0) ::CloseHandle(reinterpret_cast<HANDLE>(handle));
  if (job != 0) ::CloseHandle(reinterpret_cast<HANDLE>(job));
}

Status waitChild(ChildProcess& child) {
  HANDLE process = reinterpret_cast<HANDLE>(child.handle);
  if (::WaitForSingleObject(process, INFINITE) != WAIT_OBJECT_0) {
    return windowsFailure(::GetLastError());
  }
  DWORD exitCode = 0;
  if (!::GetExitCodeProcess(process, &exitCode)) return fail("exit status unknown");
  if (exitCode == 0) return {};
  return fail("exit status " + std::to_string(exitCode), ErrorKind::exitStatus,
              static_cast<long>(exitCode));
}

void waitChildExit(ChildProcess& child) {
  ::WaitForSingleObject(reinterpret_cast<HANDLE>(child.handle), INFINITE);
}

OutputPipe& OutputPipe::operator=(OutputPipe&& other) noexcept {
  if (this != &other) {
    if (handle != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle));
    handle = std::exchange(other.handle, -1);
  }
  return *this;
}

OutputPipe::~OutputPipe() {
  if (handle != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle));
}

Result<Companion> startCompanion(const CompanionRun& run) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle nul, output, readEnd;
  nul.value =
      ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    &inheritable, OPEN_EXISTING, 0, nullptr);
  if (nul.value == INVALID_HANDLE_VALUE) {
    nul.value = nullptr;
    return fail(wrap(windowsError(::GetLastError()), "starting " + run.program));
  }
  if (run.output == CompanionOutput::appendFile) {
    // Shared for reading and writing, so that the owner can read the log and
    // a restarted companion appends while an old handle is still closing.
    output.value = ::CreateFileW(widen(run.outputFile).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 &inheritable, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (output.value == INVALID_HANDLE_VALUE) {
      output.value = nullptr;
      return fail(wrap(windowsError(::GetLastError()), "could not open " + run.outputFile));
    }
  } else if (run.output == CompanionOutput::pipe) {
    HANDLE readHandle = nullptr, writeHandle = nullptr;
    if (!::CreatePipe(&readHandle, &writeHandle, &inheritable, 65536)) {
      return fail(wrap(windowsError(::GetLastError()), "pipe"));
    }
    readEnd.value = readHandle;
    output.value = writeHandle;
    ::SetHandleInformation(readEnd.value, HANDLE_FLAG_INHERIT, 0);
  }
  HANDLE childOutput = output.value != nullptr ? output.value : nul.value;
  InheritList inherit;
  if (auto built = buildInheritList(inherit, nul.value, childOutput); !built) {
    return fail(wrap(built.error(), "starting " + run.program));
  }

  Handle job{::CreateJobObjectW(nullptr, nullptr)};
  if (job.value == nullptr) return fail(wrap(windowsError(::GetLastError()), "job object"));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  ::SetInformationJobObject(job.value, JobObjectExtendedLimitInformation, &limits, sizeof limits);

  std::wstring block = environmentBlock(run.env);
  std::wstring application = widen(run.program);
  std::wstring commandLine = commandLineFor(application, run.args);
  std::wstring folder = widen(run.workingDir);
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  startup.StartupInfo.wShowWindow = SW_HIDE;
  startup.StartupInfo.hStdInput = nul.value;
  startup.StartupInfo.hStdOutput = childOutput;
  startup.StartupInfo.hStdError = childOutput;
  startup.lpAttributeList = inherit.list();
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT |
                            CREATE_NEW_PROCESS_GROUP | EXTENDED_STARTUPINFO_PRESENT,
                        block.data(), folder.empty() ? nullptr : folder.c_str(),
                        &startup.StartupInfo, &info)) {
    Error cause = windowsError(::GetLastError());
    return fail(wrap(cause, "starting " + run.program));
  }
  ::AssignProcessToJobObject(job.value, info.hProcess);
  ::ResumeThread(info.hThread);
  ::CloseHandle(info.hThread);
  Companion started;
  started.child.handle = reinterpret_cast<std::intptr_t>(info.hProcess);
  started.child.job = reinterpret_cast<std::intptr_t>(std::exchange(job.value, nullptr));
  if (readEnd.value != nullptr) {
    started.output =
        OutputPipe{reinterpret_cast<std::intptr_t>(std::exchange(readEnd.value, nullptr))};
  }
  return started;
}

Result<std::size_t> readPipe(OutputPipe& pipe, char* buffer, std::size_t size) {
  DWORD got = 0;
  if (::ReadFile(reinterpret_cast<HANDLE>(pipe.handle), buffer,
                 static_cast<DWORD>(std::min<std::size_t>(size, 1 << 20)), &got, nullptr)) {
    return static_cast<std::size_t>(got);
  }
  DWORD code = ::GetLastError();
  if (code == ERROR_BROKEN_PIPE) return std::size_t{0};
  return windowsFailure(code);
}

void endChildTree(ChildProcess& child) {
  if (child.job != 0) ::TerminateJobObject(reinterpret_cast<HANDLE>(child.job), 1);
  if (child.handle != 0) ::TerminateProcess(reinterpret_cast<HANDLE>(child.handle), 1);
}

std::int64_t childProcessId(const ChildProcess& child) {
  return child.handle == 0 ? 0 : ::GetProcessId(reinterpret_cast<HANDLE>(child.handle));
}

std::optional<std::string> processStartStamp(std::int64_t pid) {
  if (pid <= 0) return std::nullopt;
  Handle process{::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid))};
  if (process.value == nullptr) return std::nullopt;
  DWORD exitCode = 0;
  if (!::GetExitCodeProcess(process.value, &exitCode) || exitCode != STILL_ACTIVE) {
    return std::nullopt;
  }
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!::GetProcessTimes(process.value, &created, &exited, &kernel, &user)) return std::nullopt;
  return std::to_string((static_cast<std::uint64_t>(created.dwHighDateTime) << 32) |
                        created.dwLowDateTime);
}

void endLeftoverProcess(std::int64_t pid) {
  Handle process{::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid))};
  if (process.value != nullptr) ::TerminateProcess(process.value, 1);
}

}  // namespace tarvo::platform
