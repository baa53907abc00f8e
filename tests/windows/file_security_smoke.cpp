// Checks under Wine what the Linux build cannot show: the rights that data-root
// folders and files carry from creation, and an atomic replacement while
// another process holds the target open.
//
//   file-security-smoke acl FOLDER
//     makes private items and, for comparison, plain ones below FOLDER and
//     prints one line per item: NAME protected=0|1 broad=none|LIST sddl=TEXT
//   file-security-smoke replace FOLDER all|rw HOLD_MS
//     writes FOLDER\cloud.json, lets a child process hold it open for reading
//     with read+write+delete sharing (all) or read+write sharing (rw) for
//     HOLD_MS, replaces it meanwhile and prints
//     "ok|error MILLISECONDS CONTENT_OR_ERROR" (the content read afterwards)
//   file-security-smoke read FOLDER
//     reads FOLDER\cloud.json while a child process holds it with delete
//     access; prints "ours ok CONTENT|error TEXT" and whether a reader
//     without delete sharing was "refused" or "opened" meanwhile
//   file-security-smoke hold PATH all|rw|delete HOLD_MS READY_PATH
//     the child: opens PATH, creates READY_PATH, waits, closes
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/atomic_file.hpp"
#include "foundation/files.hpp"
#include "platform/env.hpp"
#include "platform/file.hpp"
#include "platform/file_lock.hpp"
#include "platform/private_access.hpp"
#include "platform/win32/security_descriptor.hpp"
#include "platform/win32/wide.hpp"

namespace {

using tarvo::platform::narrow;
using tarvo::platform::widen;

struct BroadAccount {
  WELL_KNOWN_SID_TYPE type;
  const char* name;
};

// Accounts that must never be granted anything on a private item.
constexpr BroadAccount broadAccounts[] = {
    {WinBuiltinUsersSid, "Users"},
    {WinAuthenticatedUserSid, "AuthenticatedUsers"},
    {WinWorldSid, "Everyone"},
};

bool sameAccount(PSID sid, WELL_KNOWN_SID_TYPE type) {
  BYTE buffer[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof buffer;
  if (!::CreateWellKnownSid(type, nullptr, buffer, &size)) return false;
  return ::EqualSid(sid, buffer) != 0;
}

std::string describe(PSECURITY_DESCRIPTOR descriptor) {
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(descriptor, &control, &revision);
  bool isProtected = (control & SE_DACL_PROTECTED) != 0;
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  ::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);

  std::string broad;
  auto add = [&broad](const char* name) {
    broad += (broad.empty() ? "" : ",") + std::string(name);
  };
  if (!present || dacl == nullptr) add("NullDacl");  // no DACL lets everyone in
  for (DWORD index = 0; dacl != nullptr && index < dacl->AceCount; ++index) {
    void* ace = nullptr;
    if (!::GetAce(dacl, index, &ace)) continue;
    if (static_cast<ACE_HEADER*>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
    for (const BroadAccount& account : broadAccounts) {
      if (sameAccount(sid, account.type)) add(account.name);
    }
  }

  std::string sddl = "?";
  LPWSTR text = nullptr;
  if (::ConvertSecurityDescriptorToStringSecurityDescriptorW(
          descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
    sddl = narrow(text);
    ::LocalFree(text);
  }
  return std::string("protected=") + (isProtected ? "1" : "0") +
         " broad=" + (broad.empty() ? "none" : broad) + " sddl=" + sddl;
}

std::string describe(const std::string& path) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD code =
      ::GetNamedSecurityInfoW(widen(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, nullptr, nullptr, &descriptor);
  if (code != ERROR_SUCCESS) return "error=" + tarvo::platform::windowsError(code).text;
  std::string described = describe(descriptor);
  ::LocalFree(descriptor);
  return described;
}

void report(const char* name, const std::string& path, const tarvo::Status& made) {
  if (!made) {
    std::printf("%s error=%s\n", name, made.error().text.c_str());
    return;
  }
  std::printf("%s %s\n", name, describe(path).c_str());
}

int checkAcl(const std::string& folder) {
  using tarvo::joinPath;
  // What the system makes of the text itself, apart from any file system.
  for (auto [name, sddl] : {std::pair{"descriptor-folder", tarvo::platform::privateFolderSddl},
                            std::pair{"descriptor-file", tarvo::platform::privateFileSddl}}) {
    auto descriptor = tarvo::platform::securityDescriptorFromSddl(sddl);
    if (!descriptor) {
      std::printf("%s error=%s\n", name, descriptor.error().text.c_str());
      continue;
    }
    std::printf("%s %s\n", name, describe(descriptor->get()).c_str());
  }

  std::string root = joinPath({folder, "private"});
  std::string config = joinPath({root, "config"});
  report("private-root", root, tarvo::createPrivateFolders(config));
  report("private-folder", config, {});
  std::string file = joinPath({config, "cloud.json.new"});
  report("private-file", file, tarvo::platform::writeNewFile(file, "{}"));
  std::string lockPath = joinPath({config, "cloud.lock"});
  auto lock = tarvo::platform::lockFile(lockPath, std::chrono::seconds(5));
  tarvo::Status locked;
  if (!lock) locked = tarvo::fail(lock.error());
  report("private-lock", lockPath, locked);

  // The same kinds of items made without care, so that a probe that sees
  // every item as private would show here.
  std::string plain = joinPath({folder, "plain"});
  report("plain-folder", plain, tarvo::createFolders(plain));
  std::string plainFile = joinPath({plain, "file.txt"});
  report("plain-file", plainFile, tarvo::platform::writeWhole(plainFile, "{}"));
  return 0;
}

// How the holder opens the file: as a reader with read+write+delete sharing
// ("all"), as a reader without delete sharing ("rw", an antivirus or an older
// reader), or with delete access as one about to move or delete it ("delete").
struct HoldMode {
  DWORD access;
  DWORD sharing;
};

HoldMode holdMode(const std::string& mode) {
  if (mode == "all") return {GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE};
  if (mode == "delete") {
    return {GENERIC_READ | DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE};
  }
  return {GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE};
}

int hold(const std::string& path, const std::string& mode, int holdMs, const std::string& ready) {
  HoldMode how = holdMode(mode);
  HANDLE file = ::CreateFileW(widen(path).c_str(), how.access, how.sharing, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    std::printf("hold error=%s\n", tarvo::platform::windowsError(::GetLastError()).text.c_str());
    return 1;
  }
  (void)tarvo::platform::writeWhole(ready, "held");
  std::this_thread::sleep_for(std::chrono::milliseconds(holdMs));
  ::CloseHandle(file);
  return 0;
}

std::wstring inQuotes(const std::string& text) {
  return L"\"" + widen(text) + L"\"";
}

// Another process that holds `path` open for holdMs from the moment this
// returns; closing the handle waits for it to end.
struct Holder {
  PROCESS_INFORMATION process{};
  bool started = false;

  Holder(const std::string& path, const std::string& mode, int holdMs) {
    std::string ready = path + ".held";
    ::DeleteFileW(widen(ready).c_str());
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring command = L"\"" + std::wstring(self) + L"\" hold " + inQuotes(path) + L" " +
                           widen(mode) + L" " + std::to_wstring(holdMs) + L" " + inQuotes(ready);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    started = ::CreateProcessW(self, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                               &startup, &process) != 0;
    auto waitEnd = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (started && !tarvo::fileExists(ready) && std::chrono::steady_clock::now() < waitEnd) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  ~Holder() {
    if (!started) return;
    ::WaitForSingleObject(process.hProcess, 60000);
    ::CloseHandle(process.hProcess);
    ::CloseHandle(process.hThread);
  }
};

std::string freshCloudFile(const std::string& folder) {
  std::string live = tarvo::joinPath({folder, "cloud.json"});
  for (const std::string& stale : {live, live + ".new"}) ::DeleteFileW(widen(stale).c_str());
  (void)tarvo::platform::writeWhole(live, "old");
  return live;
}

int replaceWhileHeld(const std::string& folder, const std::string& mode, int holdMs) {
  std::string live = freshCloudFile(folder);
  std::string scratch = live + ".new";
  tarvo::Status replaced;
  long long took = 0;
  {
    Holder holder(live, mode, holdMs);
    auto started = std::chrono::steady_clock::now();
    replaced = tarvo::platform::writeNewFile(scratch, "new");
    if (replaced) replaced = tarvo::moveFileAtomic(scratch, live, true);
    took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 started)
               .count();
  }
  auto content = tarvo::readFileCapped(live, 100);
  if (!replaced) {
    std::printf("error %lld %s (content %s)\n", took, replaced.error().text.c_str(),
                content ? content->c_str() : "?");
    return 1;
  }
  std::printf("ok %lld %s\n", took, content ? content->c_str() : "?");
  return 0;
}

// Reads cloud.json while another process holds it with delete access, the
// way a process about to move or delete it does. A reader that does not
// share delete access is refused then; ours must not be.
int readWhileHeld(const std::string& folder) {
  std::string live = freshCloudFile(folder);
  Holder holder(live, "delete", 1000);
  auto ours = tarvo::readFileCapped(live, 100);
  std::printf("ours %s\n", ours ? ("ok " + *ours).c_str() : ("error " + ours.error().text).c_str());
  // The reader without delete sharing, for comparison.
  HANDLE plain =
      ::CreateFileW(widen(live).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  std::printf("plain %s\n", plain == INVALID_HANDLE_VALUE ? "refused" : "opened");
  if (plain != INVALID_HANDLE_VALUE) ::CloseHandle(plain);
  return ours ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  tarvo::platform::hardenDllSearch();
  // Unbuffered, so the lines printed before a crash still reach the report.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  auto args = tarvo::platform::commandLineArguments(argc, argv);
  if (args.size() == 2 && args[0] == "acl") return checkAcl(args[1]);
  if (args.size() == 4 && args[0] == "replace") {
    return replaceWhileHeld(args[1], args[2], std::stoi(args[3]));
  }
  if (args.size() == 2 && args[0] == "read") return readWhileHeld(args[1]);
  if (args.size() == 5 && args[0] == "hold") {
    return hold(args[1], args[2], std::stoi(args[3]), args[4]);
  }
  std::fprintf(stderr, "usage: file-security-smoke acl FOLDER | replace FOLDER all|rw HOLD_MS\n");
  return 2;
}
