// The media companions: started under their own account inside a job
// object, and ended by identity.
#include <windows.h>

#include <sddl.h>
#include <tlhelp32.h>
#include <userenv.h>

#include <cwchar>

#include <algorithm>
#include <vector>

#include "platform/env.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "platform/win32/handle.hpp"
#include "platform/win32/process_internal.hpp"
#include "platform/win32/security_descriptor.hpp"
#include "platform/win32/wide.hpp"

namespace tarvo::platform {

namespace {

// userenv.dll is not a Known DLL: a static import would be looked for
// beside the executable first, so it is loaded from System32 when needed.
struct UserenvApi {
  decltype(&::CreateEnvironmentBlock) createEnvironmentBlock = nullptr;
  decltype(&::DestroyEnvironmentBlock) destroyEnvironmentBlock = nullptr;
};

const Result<UserenvApi>& userenvApi() {
  static const Result<UserenvApi> api = []() -> Result<UserenvApi> {
    SystemLibrary library{L"userenv.dll"};
    UserenvApi loaded;
    library.resolve(loaded.createEnvironmentBlock, "CreateEnvironmentBlock");
    library.resolve(loaded.destroyEnvironmentBlock, "DestroyEnvironmentBlock");
    if (auto missing = library.failure()) return fail(std::move(*missing));
    return loaded;
  }();
  return api;
}

// The environment Windows gives the token's own account (the machine's
// variables, its profile folders and its own variables, nothing of ours),
// with `env` added last. Starting from the service's instead would point
// USERPROFILE, APPDATA and LOCALAPPDATA into LocalSystem's profile, which
// the companion account can neither read nor write.
Result<std::wstring> accountEnvironmentBlock(
    HANDLE token, const std::vector<std::pair<std::string, std::string>>& env) {
  const auto& api = userenvApi();
  if (!api) return fail(api.error());
  void* raw = nullptr;
  if (!api->createEnvironmentBlock(&raw, token, FALSE)) {
    return fail(wrap(windowsError(::GetLastError()), "building the account's environment"));
  }
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto* entry = static_cast<const wchar_t*>(raw); *entry != L'\0';
       entry += std::wcslen(entry) + 1) {
    std::wstring_view text(entry);
    // "=C:=C:\" style entries begin with the separator itself.
    auto separator = text.find(L'=', 1);
    if (separator == std::wstring_view::npos) continue;
    entries.emplace_back(narrow(text.substr(0, separator)), narrow(text.substr(separator + 1)));
  }
  api->destroyEnvironmentBlock(raw);
  entries.insert(entries.end(), env.begin(), env.end());
  return exactEnvironmentBlock(entries);
}

// The companion's process object: the service (LocalSystem) and the
// companion's own account may do anything with it, the Administrators query
// and end it. Without it the process gets its token's default DACL, which
// leaves an elevated installer no way to end a companion that a service
// which is gone left behind.
Result<SecurityDescriptor> companionProcessDescriptor(HANDLE token) {
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<std::byte> buffer(size);
  if (size == 0 || !::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
    return fail(wrap(windowsError(::GetLastError()), "reading the companion's account"));
  }
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
    return fail(wrap(windowsError(::GetLastError()), "reading the companion's account"));
  }
  const std::string account = narrow(text);
  ::LocalFree(text);
  // PROCESS_ALL_ACCESS; PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION
  // | SYNCHRONIZE.
  return securityDescriptorFromSddl("D:(A;;0x1fffff;;;SY)(A;;0x1fffff;;;" + account +
                                    ")(A;;0x101001;;;BA)");
}

}  // namespace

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
  if (!::SetInformationJobObject(job.value, JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits)) {
    return fail(wrap(windowsError(::GetLastError()), "job object"));
  }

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
  const DWORD flags = CREATE_NO_WINDOW | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT |
                      CREATE_NEW_PROCESS_GROUP | EXTENDED_STARTUPINFO_PRESENT;
  const wchar_t* directory = folder.empty() ? nullptr : folder.c_str();
  BOOL created = FALSE;
  if (run.restricted) {
    Handle token;
    bool ownWindowStation = false;
    if (auto made = companionToken(token, ownWindowStation); !made) {
      return fail(wrap(made.error(), "starting " + run.program));
    }
    // An empty desktop name lets the system pick the window station of the
    // token's own logon session; ours would refuse Local Service.
    wchar_t sessionDefault[] = L"";
    if (ownWindowStation) startup.StartupInfo.lpDesktop = sessionDefault;
    auto accountBlock = accountEnvironmentBlock(token.value, run.env);
    if (!accountBlock) return fail(wrap(accountBlock.error(), "starting " + run.program));
    block = std::move(*accountBlock);
    auto descriptor = companionProcessDescriptor(token.value);
    if (!descriptor) return fail(wrap(descriptor.error(), "starting " + run.program));
    SECURITY_ATTRIBUTES processAttributes{sizeof(SECURITY_ATTRIBUTES), descriptor->get(), FALSE};
    created = ::CreateProcessAsUserW(token.value, application.c_str(), commandLine.data(),
                                     &processAttributes, nullptr, TRUE, flags, block.data(),
                                     directory, &startup.StartupInfo, &info);
  } else {
    created = ::CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                               flags, block.data(), directory, &startup.StartupInfo, &info);
  }
  if (!created) {
    Error cause = windowsError(::GetLastError());
    return fail(wrap(cause, "starting " + run.program));
  }
  // Still suspended: a companion that cannot join its job would outlive
  // the service, so it is ended before it ran at all.
  Handle process{info.hProcess}, thread{info.hThread};
  if (!::AssignProcessToJobObject(job.value, process.value)) {
    const DWORD code = ::GetLastError();
    ::TerminateProcess(process.value, 1);
    return fail(wrap(windowsError(code), "starting " + run.program + ": joining its job"));
  }
  if (::ResumeThread(thread.value) == static_cast<DWORD>(-1)) {
    const DWORD code = ::GetLastError();
    ::TerminateJobObject(job.value, 1);
    return fail(wrap(windowsError(code), "starting " + run.program));
  }
  Companion started;
  started.child.handle = reinterpret_cast<std::intptr_t>(std::exchange(process.value, nullptr));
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

namespace {

// The creation time of the process behind the handle, while it runs.
std::optional<std::string> stampOf(HANDLE process) {
  DWORD exitCode = 0;
  if (!::GetExitCodeProcess(process, &exitCode) || exitCode != STILL_ACTIVE) {
    return std::nullopt;
  }
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!::GetProcessTimes(process, &created, &exited, &kernel, &user)) return std::nullopt;
  return std::to_string((static_cast<std::uint64_t>(created.dwHighDateTime) << 32) |
                        created.dwLowDateTime);
}

}  // namespace

std::optional<std::string> processStartStamp(std::int64_t pid) {
  if (pid <= 0) return std::nullopt;
  Handle process{::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid))};
  if (process.value == nullptr) return std::nullopt;
  return stampOf(process.value);
}

namespace {

// What ending a judged process takes: the process is judged through the
// same handle that ends it.
constexpr DWORD endRights = PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION;

// An administrator's token opens a process of another account (the managed
// Ollama runs as LocalSystem) for ending only with SeDebugPrivilege, which
// it holds but has not enabled. It is enabled on an impersonation token of
// this thread alone, for the one open, so that nothing else this process
// does runs with it; the thread returns to the process token afterwards.
HANDLE openToEnd(std::int64_t pid) {
  const auto id = static_cast<DWORD>(pid);
  HANDLE process = ::OpenProcess(endRights, FALSE, id);
  if (process != nullptr || ::GetLastError() != ERROR_ACCESS_DENIED) return process;
  if (!::ImpersonateSelf(SecurityImpersonation)) return nullptr;
  HANDLE token = nullptr;
  if (::OpenThreadToken(::GetCurrentThread(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, TRUE,
                        &token)) {
    Handle owned{token};
    TOKEN_PRIVILEGES enable{};
    enable.PrivilegeCount = 1;
    enable.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    if (::LookupPrivilegeValueW(nullptr, SE_DEBUG_NAME, &enable.Privileges[0].Luid) &&
        ::AdjustTokenPrivileges(token, FALSE, &enable, 0, nullptr, nullptr) &&
        ::GetLastError() == ERROR_SUCCESS) {
      process = ::OpenProcess(endRights, FALSE, id);
    }
  }
  ::RevertToSelf();
  return process;
}

}  // namespace

bool endProcessIfStamp(std::int64_t pid, std::string_view stamp) {
  if (pid <= 0 || stamp.empty()) return false;
  Handle process{openToEnd(pid)};
  // A handle names one process for as long as it is open, whatever is given
  // its id meanwhile: what is ended is what was compared.
  if (process.value == nullptr || stampOf(process.value) != stamp) return false;
  return ::TerminateProcess(process.value, 1) != 0;
}

bool endLeftoverProcess(std::int64_t pid, std::string_view stamp) {
  return endProcessIfStamp(pid, stamp);
}

std::vector<RunningProcess> listProcesses() {
  std::vector<RunningProcess> found;
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return found;
  Handle owned{snapshot};
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  std::wstring image(32768, L'\0');
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more;
       more = ::Process32NextW(snapshot, &entry)) {
    RunningProcess process;
    process.pid = entry.th32ProcessID;
    // Limited query rights suffice for the image of most processes; those
    // of other users and protected ones stay without one. The image and the
    // stamp come from one handle, so they are of one process.
    Handle opened{::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID)};
    DWORD length = static_cast<DWORD>(image.size());
    if (opened.value != nullptr &&
        ::QueryFullProcessImageNameW(opened.value, 0, image.data(), &length)) {
      process.image = narrow(std::wstring_view(image.data(), length));
      process.stamp = stampOf(opened.value).value_or("");
    }
    found.push_back(std::move(process));
  }
  return found;
}

std::vector<std::string> runningProgramNames() {
  std::vector<std::string> names;
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return names;
  Handle owned{snapshot};
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more;
       more = ::Process32NextW(snapshot, &entry)) {
    names.push_back(narrow(entry.szExeFile));
  }
  return names;
}

}  // namespace tarvo::platform
