#include <windows.h>

#include <cwchar>

#include <algorithm>

#include "platform/env.hpp"
#include "platform/process.hpp"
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
  ~Handle() {
    if (value != nullptr && value != INVALID_HANDLE_VALUE) ::CloseHandle(value);
  }
};

// After the child has ended, a grandchild may still hold the pipe; its output
// is read for this long and then abandoned.
constexpr DWORD drainGraceMs = 100;

struct PipeReader {
  HANDLE pipe;
  std::string output;
};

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

DWORD WINAPI readPipe(void* context) {
  auto* reader = static_cast<PipeReader*>(context);
  char buffer[16384];
  DWORD got = 0;
  while (::ReadFile(reader->pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) {
    reader->output.append(buffer, got);
  }
  return 0;
}

}  // namespace

std::optional<std::string> findExecutable(const std::string& name) {
  std::wstring wide = widen(name);
  if (name.find_first_of("\\/") != std::string::npos) {
    DWORD attributes = ::GetFileAttributesW(wide.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY))
      return name;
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
  if (!program) {
    return fail("exec: \"" + run.program + "\": executable file not found in %PATH%",
                ErrorKind::notFound);
  }
  std::wstring application = widen(*program);
  std::wstring commandLine = commandLineFor(widen(run.program), run.args);

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle readEnd, writeEnd, nul;
  if (!::CreatePipe(&readEnd.value, &writeEnd.value, &inherit, 0)) {
    return windowsFailure(::GetLastError());
  }
  ::SetHandleInformation(readEnd.value, HANDLE_FLAG_INHERIT, 0);
  nul.value = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                            OPEN_EXISTING, 0, nullptr);

  // A job object lets a time-out end the whole tree the tool started.
  Handle job;
  job.value = ::CreateJobObjectW(nullptr, nullptr);
  if (job.value != nullptr) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    ::SetInformationJobObject(job.value, JobObjectExtendedLimitInformation, &limits, sizeof limits);
  }

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_HIDE;
  startup.hStdInput = nul.value;
  startup.hStdOutput = writeEnd.value;
  startup.hStdError = writeEnd.value;
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT, nullptr,
                        nullptr, &startup, &info)) {
    Error cause = windowsError(::GetLastError());
    return fail(wrap(cause, "starting " + run.program));
  }
  Handle process{info.hProcess}, thread{info.hThread};
  if (job.value != nullptr) ::AssignProcessToJobObject(job.value, process.value);
  ::ResumeThread(thread.value);
  ::CloseHandle(writeEnd.value);
  writeEnd.value = nullptr;

  PipeReader pipeReader{readEnd.value, {}};
  Handle reader;
  reader.value = ::CreateThread(nullptr, 0, readPipe, &pipeReader, 0, nullptr);
  if (reader.value == nullptr) readPipe(&pipeReader);  // no thread: read inline

  ProcessOutcome outcome;
  DWORD waitMs = static_cast<DWORD>(std::max<long long>(0, run.deadline.count()));
  if (::WaitForSingleObject(process.value, waitMs) == WAIT_TIMEOUT) {
    if (job.value != nullptr) ::TerminateJobObject(job.value, 1);
    ::TerminateProcess(process.value, 1);
    ::WaitForSingleObject(process.value, INFINITE);
    outcome.timedOut = true;
  }
  if (reader.value != nullptr) {
    if (::WaitForSingleObject(reader.value, drainGraceMs) == WAIT_TIMEOUT) {
      ::CancelSynchronousIo(reader.value);
      ::WaitForSingleObject(reader.value, INFINITE);
    }
  }

  if (outcome.timedOut) {
    outcome.exitCode = -1;
    return outcome;
  }
  DWORD exitCode = 0;
  ::GetExitCodeProcess(process.value, &exitCode);
  outcome.exitCode = static_cast<int>(exitCode);
  outcome.output = std::move(pipeReader.output);
  return outcome;
}

Status startDetached(const ProcessRun& run) {
  auto program = findExecutable(run.program);
  if (!program) {
    return fail("exec: \"" + run.program + "\": executable file not found in %PATH%",
                ErrorKind::notFound);
  }
  auto child = startBackground(*program, run.args, {});
  if (!child) return fail(child.error());
  ::CloseHandle(reinterpret_cast<HANDLE>(child->handle));
  return {};
}

Status openInBrowser(const std::string& url) {
  return startDetached({"rundll32.exe", {"url.dll,FileProtocolHandler", url}, {}});
}

Result<ChildProcess> startBackground(const std::string& program,
                                     const std::vector<std::string>& args,
                                     const std::vector<std::pair<std::string, std::string>>& env) {
  // The environment block: this process's variables, less those that the
  // added ones replace (names compare regardless of case), then the added.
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

Status waitChild(ChildProcess child) {
  HANDLE process = reinterpret_cast<HANDLE>(child.handle);
  if (::WaitForSingleObject(process, INFINITE) != WAIT_OBJECT_0) {
    DWORD code = ::GetLastError();
    ::CloseHandle(process);
    return windowsFailure(code);
  }
  DWORD exitCode = 0;
  BOOL known = ::GetExitCodeProcess(process, &exitCode);
  ::CloseHandle(process);
  if (!known) return fail("exit status unknown");
  if (exitCode == 0) return {};
  return fail("exit status " + std::to_string(exitCode), ErrorKind::exitStatus,
              static_cast<long>(exitCode));
}

}  // namespace tarvo::platform
