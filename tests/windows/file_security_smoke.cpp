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
//   file-security-smoke trust ROOT
//     the trust checks, on a volume of its own whose root is ROOT (so that
//     every folder up to the root is the test's) and in the user's %TEMP%;
//     prints "ok ...", "FAIL ..." and "note ..." lines
//   file-security-smoke descriptors TABLE
//     the trust rule over each row of default_descriptors.txt (Windows' own
//     default descriptors); prints "ok ..." and "FAIL ..." lines
//   file-security-smoke links ROOT
//     then, on the same ROOT: taking ownership of a folder alone leaves
//     what it holds; taking ownership and making private walk past
//     a link (a junction, or the link the caller put at ROOT\owned\link,
//     leading to ROOT\target) without touching what it leads to
//   file-security-smoke removal ROOT
//     removing trees: one with a read-only file, one with a link inside (a
//     junction, or the link the caller put at ROOT\removal\tree\sub\link,
//     leading to ROOT\removal\outside) that is seen as a link and never
//     followed
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#include <winioctl.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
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
#include "platform/trust.hpp"
#include "platform/win32/security_descriptor.hpp"
#include "platform/win32/trust_rule.hpp"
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

// ---- the trust checks ----

int failures = 0;

void check(bool condition, const std::string& text) {
  std::printf("%s %s\n", condition ? "ok  " : "FAIL", text.c_str());
  if (!condition) ++failures;
}

void note(const std::string& text) {
  std::printf("note %s\n", text.c_str());
}

std::string outcome(const tarvo::Status& status) {
  return status ? std::string("passed") : status.error().text;
}

// The descriptor of the item itself, never of what a link leads to.
struct ItemSecurity {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  tarvo::platform::SecurityDescriptor descriptor;
  bool read = false;
};

ItemSecurity securityOf(const std::string& path) {
  ItemSecurity security;
  HANDLE item = ::CreateFileW(
      widen(path).c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (item == INVALID_HANDLE_VALUE) return security;
  PSECURITY_DESCRIPTOR raw = nullptr;
  security.read = ::GetSecurityInfo(
                      item, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                      &security.owner, nullptr, &security.dacl, nullptr, &raw) == ERROR_SUCCESS;
  security.descriptor.reset(raw);
  ::CloseHandle(item);
  return security;
}

std::string sidText(PSID sid) {
  LPWSTR text = nullptr;
  if (sid == nullptr || !::ConvertSidToStringSidW(sid, &text)) return "?";
  std::string out = narrow(text);
  ::LocalFree(text);
  return out;
}

std::string ownerOf(const std::string& path) {
  ItemSecurity security = securityOf(path);
  return security.read ? sidText(security.owner) : "unreadable";
}

// The rights that allow entries for the account give the item itself.
ACCESS_MASK grantedTo(const std::string& path, WELL_KNOWN_SID_TYPE type) {
  ItemSecurity security = securityOf(path);
  ACCESS_MASK rights = 0;
  for (DWORD index = 0; security.dacl != nullptr && index < security.dacl->AceCount; ++index) {
    void* ace = nullptr;
    if (!::GetAce(security.dacl, index, &ace)) continue;
    auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0) {
      continue;
    }
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if (sameAccount(&allowed->SidStart, type)) rights |= allowed->Mask;
  }
  return rights;
}

bool addEntry(const std::string& path, WELL_KNOWN_SID_TYPE type, ACCESS_MASK rights,
              DWORD inheritance) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR raw = nullptr;
  if (::GetNamedSecurityInfoW(widen(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, &dacl, nullptr, &raw) != ERROR_SUCCESS) {
    return false;
  }
  tarvo::platform::SecurityDescriptor owned(raw);
  auto sid = tarvo::platform::wellKnownSid(type);
  EXPLICIT_ACCESS_W entry{};
  entry.grfAccessPermissions = rights;
  entry.grfAccessMode = GRANT_ACCESS;
  entry.grfInheritance = inheritance;
  entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  entry.Trustee.ptstrName = static_cast<LPWSTR>(sid.get());
  PACL merged = nullptr;
  if (::SetEntriesInAclW(1, &entry, dacl, &merged) != ERROR_SUCCESS) return false;
  DWORD code =
      ::SetNamedSecurityInfoW(widen(path).data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, merged, nullptr);
  ::LocalFree(merged);
  return code == ERROR_SUCCESS;
}

// Makes the user this process runs as the owner, as if the user had made it.
bool ownAsUser(const std::string& path) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  BYTE buffer[512];
  DWORD size = 0;
  bool got = ::GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size) != 0;
  ::CloseHandle(token);
  if (!got) return false;
  PSID user = reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid;
  HANDLE item = ::CreateFileW(
      widen(path).c_str(), WRITE_OWNER, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (item == INVALID_HANDLE_VALUE) return false;
  bool set = ::SetSecurityInfo(item, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, user, nullptr,
                               nullptr, nullptr) == ERROR_SUCCESS;
  ::CloseHandle(item);
  return set;
}

// A junction (a mount point reparse point) at `link` leading to `target`.
bool makeJunction(const std::string& link, const std::string& target) {
  if (!::CreateDirectoryW(widen(link).c_str(), nullptr)) return false;
  HANDLE folder = ::CreateFileW(widen(link).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (folder == INVALID_HANDLE_VALUE) return false;
  std::wstring substitute = L"\\??\\" + widen(target);
  std::wstring print = widen(target);
  const std::size_t substituteBytes = substitute.size() * sizeof(wchar_t);
  const std::size_t printBytes = print.size() * sizeof(wchar_t);
  // Tag, data length, reserved; then the mount point's offsets and lengths
  // and its two names, each ending in a NUL.
  std::vector<std::byte> buffer(8 + 8 + substituteBytes + 2 + printBytes + 2);
  auto put16 = [&buffer](std::size_t at, std::size_t value) {
    auto word = static_cast<WORD>(value);
    std::memcpy(buffer.data() + at, &word, sizeof word);
  };
  DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  std::memcpy(buffer.data(), &tag, sizeof tag);
  put16(4, buffer.size() - 8);
  put16(8, 0);
  put16(10, substituteBytes);
  put16(12, substituteBytes + 2);
  put16(14, printBytes);
  std::memcpy(buffer.data() + 16, substitute.data(), substituteBytes);
  std::memcpy(buffer.data() + 16 + substituteBytes + 2, print.data(), printBytes);
  DWORD returned = 0;
  bool made =
      ::DeviceIoControl(folder, FSCTL_SET_REPARSE_POINT, buffer.data(),
                        static_cast<DWORD>(buffer.size()), nullptr, 0, &returned, nullptr) != 0;
  ::CloseHandle(folder);
  DWORD attributes = ::GetFileAttributesW(widen(link).c_str());
  return made && attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// ---- the rule on descriptors ----

constexpr const char* trustedInstaller =
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

struct DescriptorCase {
  std::string what;
  std::string sddl;
  tarvo::platform::TrustRule rule;
  bool companion;
  // Empty: trusted; else a piece of the reason it is not.
  std::string verdict;
};

void checkDescriptors() {
  using tarvo::platform::TrustRule;
  const std::string ti = trustedInstaller;
  // The rights of a system drive's root: others may add entries there, and
  // change what they add.
  const std::string driveRoot = "O:" + ti +
                                "D:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)"
                                "(A;OICIIO;0x1301bf;;;AU)(A;;0x4;;;AU)(A;;0x2;;;AU)";
  const DescriptorCase cases[] = {
      {"the private folder rights", "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", TrustRule::strict,
       false, ""},
      {"owned by SYSTEM", "O:SYD:(A;;FA;;;SY)", TrustRule::strict, false, ""},
      {"owned by TrustedInstaller, which may write", "O:" + ti + "D:(A;;FA;;;" + ti + ")",
       TrustRule::strict, false, ""},
      {"owned by a user", "O:S-1-5-21-1-2-3-1001D:(A;;FA;;;SY)", TrustRule::strict, false,
       "owned by S-1-5-21-1-2-3-1001"},
      {"owned by Users", "O:BUD:(A;;FA;;;SY)", TrustRule::parent, false, "owned by"},
      {"owned by a service other than TrustedInstaller", "O:S-1-5-80-1-2-3-4-5D:(A;;FA;;;SY)",
       TrustRule::strict, false, "owned by S-1-5-80-1-2-3-4-5"},
      {"Users may read and run", "O:BAD:(A;;FA;;;SY)(A;OICI;0x1200a9;;;BU)", TrustRule::strict,
       false, ""},
      {"Everyone:(M)", "O:BAD:(A;;FA;;;SY)(A;;0x1301bf;;;WD)", TrustRule::strict, false,
       "writable by Everyone"},
      {"Users with GENERIC_WRITE", "O:BAD:(A;;GW;;;BU)", TrustRule::strict, false,
       "writable by BUILTIN\\Users"},
      {"Authenticated Users with GENERIC_ALL above", "O:BAD:(A;;GA;;;AU)", TrustRule::parent, false,
       "Authenticated Users"},
      {"Users with GENERIC_READ and GENERIC_EXECUTE", "O:BAD:(A;;GRGX;;;BU)", TrustRule::strict,
       false, ""},
      {"an entry only for what is created inside", "O:BAD:(A;OICIIO;FA;;;AU)", TrustRule::strict,
       false, ""},
      {"a deny entry is no grant", "O:BAD:(D;;FA;;;WD)(A;;FA;;;BA)", TrustRule::strict, false, ""},
      {"attributes and extended attributes may be changed by others", "O:BAD:(A;;0x1201b9;;;BU)",
       TrustRule::strict, false, ""},
      {"adding a file in the item's own folder", "O:BAD:(A;;0x2;;;BU)", TrustRule::strict, false,
       "writable by BUILTIN\\Users"},
      {"adding a folder in the item's own folder", "O:BAD:(A;;0x4;;;BU)", TrustRule::strict, false,
       "writable by BUILTIN\\Users"},
      {"deleting entries in a folder", "O:BAD:(A;;0x40;;;BU)", TrustRule::parent, false,
       "writable by BUILTIN\\Users"},
      {"deleting the item", "O:BAD:(A;;SD;;;BU)", TrustRule::strict, false,
       "writable by BUILTIN\\Users"},
      {"changing permissions of a folder above", "O:BAD:(A;;WD;;;BU)", TrustRule::parent, false,
       "writable by BUILTIN\\Users"},
      {"taking over a folder above", "O:BAD:(A;;WO;;;BU)", TrustRule::parent, false,
       "writable by BUILTIN\\Users"},
      {"a system drive's root above the item", driveRoot, TrustRule::parent, false, ""},
      {"a system drive's root as the item's own folder", driveRoot, TrustRule::strict, false,
       "Authenticated Users"},
      {"another service may write", "O:BAD:(A;;FA;;;S-1-5-80-1-2-3-4-5)", TrustRule::strict, false,
       "writable by"},
      {"OWNER RIGHTS and CREATOR OWNER", "O:BAD:(A;;FA;;;S-1-3-4)(A;;FA;;;S-1-3-0)",
       TrustRule::strict, false, ""},
      {"Local Service may write outside a companion folder",
       "O:BAD:(A;;FA;;;SY)(A;OICI;0x1301bf;;;LS)", TrustRule::strict, false, "LOCAL SERVICE"},
      {"Local Service may write in a companion folder", "O:BAD:(A;;FA;;;SY)(A;OICI;0x1301bf;;;LS)",
       TrustRule::strict, true, ""},
      {"Local Service owns a file in a companion folder", "O:LSD:(A;;FA;;;LS)", TrustRule::strict,
       true, ""},
      {"Local Service owns a file elsewhere", "O:LSD:(A;;FA;;;LS)", TrustRule::strict, false,
       "owned by"},
      {"a companion folder trusts no one else", "O:BAD:(A;;0x1301bf;;;LS)(A;;0x1301bf;;;BU)",
       TrustRule::strict, true, "writable by BUILTIN\\Users"},
  };
  // No DACL at all lets everyone do everything; made by hand, since not
  // every SDDL reader turns NO_ACCESS_CONTROL into a missing DACL.
  SECURITY_DESCRIPTOR noDacl{};
  auto administrators = tarvo::platform::wellKnownSid(WinBuiltinAdministratorsSid);
  ::InitializeSecurityDescriptor(&noDacl, SECURITY_DESCRIPTOR_REVISION);
  ::SetSecurityDescriptorOwner(&noDacl, administrators.get(), FALSE);
  ::SetSecurityDescriptorDacl(&noDacl, TRUE, nullptr, FALSE);
  auto open = tarvo::platform::untrustedBy(&noDacl, TrustRule::parent, false);
  check(open && open->find("writable by Everyone") != std::string::npos,
        "no DACL at all: writable by Everyone (" + open.value_or("trusted") + ")");

  for (const auto& item : cases) {
    auto descriptor = tarvo::platform::securityDescriptorFromSddl(item.sddl);
    if (!descriptor) {
      check(false, "descriptor of " + item.what + ": " + descriptor.error().text);
      continue;
    }
    auto why = tarvo::platform::untrustedBy(descriptor->get(), item.rule, item.companion);
    std::string shownVerdict = why ? "untrusted: " + *why : "trusted";
    if (item.verdict.empty()) {
      check(!why, item.what + ": trusted (" + shownVerdict + ")");
    } else {
      check(why && why->find(item.verdict) != std::string::npos,
            item.what + ": " + item.verdict + " (" + shownVerdict + ")");
    }
  }
}

// The rule over the table of Windows' own default descriptors
// (default_descriptors.txt), which Samba's access check judges too.
int checkDefaultDescriptors(const std::string& table) {
  using tarvo::platform::TrustRule;
  std::ifstream in(table);
  if (!in) {
    check(false, "the table of default descriptors opens (" + table + ")");
    return 1;
  }
  int rows = 0;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line.front() == '#') continue;
    std::vector<std::string> columns;
    for (std::size_t from = 0;;) {
      std::size_t bar = line.find(" | ", from);
      columns.push_back(line.substr(from, bar == std::string::npos ? bar : bar - from));
      if (bar == std::string::npos) break;
      from = bar + 3;
    }
    if (columns.size() != 4 || (columns[1] != "strict" && columns[1] != "parent")) {
      check(false, "a row of four columns: " + line);
      continue;
    }
    ++rows;
    const std::string& what = columns[0];
    auto descriptor = tarvo::platform::securityDescriptorFromSddl(columns[2]);
    if (!descriptor) {
      check(false, "descriptor of " + what + ": " + descriptor.error().text);
      continue;
    }
    TrustRule rule = columns[1] == "strict" ? TrustRule::strict : TrustRule::parent;
    auto why = tarvo::platform::untrustedBy(descriptor->get(), rule, false);
    std::string shownVerdict = why ? "untrusted: " + *why : "trusted";
    if (columns[3] == "trusted") {
      check(!why, what + ": trusted (" + shownVerdict + ")");
    } else {
      check(why && why->find(columns[3]) != std::string::npos,
            what + ": " + columns[3] + " (" + shownVerdict + ")");
    }
  }
  check(rows > 0, "the table of default descriptors has rows");
  return failures == 0 ? 0 : 1;
}

// ---- the checks on files ----

struct TrustCase {
  std::string what;
  tarvo::Status got;
  // Empty: the check must pass; else a piece of the error text it must give.
  std::string refusal;
  tarvo::ErrorKind kind = tarvo::ErrorKind::accessDenied;
  // Whether the refusal's reason survives where the system keeps no
  // descriptor: a grant to Everyone (Wine keeps it as a mode bit), a link.
  bool visibleWithoutDescriptors = false;
};

// Where the system keeps no descriptor (Wine), every file reads as owned by
// the one user Wine runs as, whom the checks trust there, with rights made
// from its mode bits. A check that passes is shown everywhere; a refusal
// only where its reason is one that the mode bits carry.
void checkCases(const std::vector<TrustCase>& cases, bool descriptorsKept) {
  for (const auto& item : cases) {
    if (item.refusal.empty()) {
      check(item.got.has_value(), item.what + " (" + outcome(item.got) + ")");
      continue;
    }
    if (!descriptorsKept && item.kind == tarvo::ErrorKind::accessDenied &&
        !item.visibleWithoutDescriptors) {
      note(item.what + ": not shown, as Wine keeps no owner or rights of a file (" +
           outcome(item.got) + ")");
      continue;
    }
    bool because = !item.got && tarvo::is(item.got.error(), item.kind) &&
                   item.got.error().text.find(item.refusal) != std::string::npos;
    check(because, item.what + " (" + outcome(item.got) + ")");
  }
}

int checkTrust(const std::string& root, const std::string& userFolder) {
  using namespace tarvo::platform;
  using tarvo::joinPath;
  const std::string adminsSid = "S-1-5-32-544";
  checkDescriptors();

  // The test volume's root gets the rights of a system drive's root: the
  // system and the administrators in full, and Authenticated Users may add
  // folders and files, which they may then change.
  auto rootMade = makeTreePrivate(root);
  check(rootMade.has_value(), "the test volume's root is made private (" + outcome(rootMade) + ")");
  bool rootOpened =
      addEntry(root, WinAuthenticatedUserSid, FILE_APPEND_DATA | FILE_WRITE_DATA, NO_INHERITANCE) &&
      addEntry(root, WinAuthenticatedUserSid,
               FILE_GENERIC_READ | FILE_GENERIC_WRITE | FILE_GENERIC_EXECUTE | DELETE,
               SUB_CONTAINERS_AND_OBJECTS_INHERIT | INHERIT_ONLY);
  check(rootOpened, "Authenticated Users may add entries at the test volume's root");
  if (!rootMade || !rootOpened) return 1;
  const bool kept = ownerOf(root) == adminsSid && (grantedTo(root, WinBuiltinAdministratorsSid) &
                                                   FILE_ALL_ACCESS) == FILE_ALL_ACCESS;
  if (!kept) {
    note("this system keeps no owner or DACL given to a file (the root reads as owned by " +
         ownerOf(root) +
         ", the one user the checks trust there): only the refusals that its mode bits "
         "keep can be shown");
  }

  const std::string privateFolder = joinPath({root, "private"});
  const std::string tool = joinPath({privateFolder, "tool.exe"});
  const std::string work = joinPath({privateFolder, "work"});
  const std::string workFile = joinPath({work, "out.txt"});
  // Private from creation, then given Administrators as the owner the way
  // the installer does.
  check(createPrivateFolder(privateFolder) && writeNewFile(tool, "MZ") &&
            createPrivateFolder(work) && writeNewFile(workFile, "x") &&
            makeTreePrivate(privateFolder),
        "a private folder with a program and a work folder is made");

  const std::string open = joinPath({root, "open"});
  const std::string openTool = joinPath({open, "tool.exe"});
  check(::CreateDirectoryW(widen(open).c_str(), nullptr) && writeWhole(openTool, "MZ"),
        "a folder with default rights is made at the root");

  const std::string granted = joinPath({root, "granted"});
  const std::string grantedTool = joinPath({granted, "tool.exe"});
  const ACCESS_MASK modify = FILE_GENERIC_READ | FILE_GENERIC_WRITE | FILE_GENERIC_EXECUTE | DELETE;
  check(createPrivateFolder(granted) && writeNewFile(grantedTool, "MZ") &&
            makeTreePrivate(granted) && addEntry(granted, WinWorldSid, modify, NO_INHERITANCE),
        "a private folder then given Everyone:(M) is made");
  check((grantedTo(granted, WinWorldSid) & FILE_WRITE_DATA) != 0,
        "the folder grants Everyone writing");

  const std::string userOpen = joinPath({userFolder, "tarvo-trust-open"});
  const std::string userTool = joinPath({userOpen, "tool.exe"});
  ::CreateDirectoryW(widen(userOpen).c_str(), nullptr);
  check(writeWhole(userTool, "MZ").has_value(),
        "a folder with default rights is made in " + userFolder);

  checkCases(
      {
          {"a private tree passes", checkPrivateTree(privateFolder), ""},
          {"a program in a private folder passes, its root letting others add entries",
           checkTrustedPath(tool), ""},
          {"a folder right at the root is refused: its own folder lets others add entries",
           checkTrustedPath(privateFolder), root + " is writable by"},
          {"a program in a folder with default rights at the root is refused",
           checkTrustedPath(openTool), open + " is writable by"},
          {"a tree with default rights at the root is refused", checkPrivateTree(open),
           open + " is writable by"},
          {"a program in a folder that grants Everyone:(M) is refused",
           checkTrustedPath(grantedTool), granted + " is writable by Everyone",
           tarvo::ErrorKind::accessDenied, true},
          {"a tree whose top grants Everyone:(M) is refused", checkPrivateTree(granted),
           granted + " is writable by Everyone", tarvo::ErrorKind::accessDenied, true},
          {"a program in a folder the user made is refused", checkTrustedPath(userTool), userOpen},
          {"a missing program is not found",
           checkTrustedPath(joinPath({privateFolder, "none.exe"})), "none.exe",
           tarvo::ErrorKind::notFound},
      },
      kept);

  // The companion's rights: write in its work folder, read of one file.
  auto writable = grantCompanionWrite(work);
  check(writable.has_value(), "the companion may write in its folder (" + outcome(writable) + ")");
  auto readable = grantCompanionRead(tool, root);
  check(readable.has_value(), "the companion may read the program (" + outcome(readable) + ")");
  if (kept) {
    check((grantedTo(work, WinLocalServiceSid) & modify) == modify,
          "the work folder grants Local Service Modify");
    check((grantedTo(workFile, WinLocalServiceSid) & modify) == 0,
          "a private file already in it is left as it was: nothing below the folder is walked");
    ACCESS_MASK reads = grantedTo(tool, WinLocalServiceSid);
    check((reads & FILE_GENERIC_READ) == FILE_GENERIC_READ &&
              (reads & (FILE_WRITE_DATA | FILE_APPEND_DATA | DELETE | WRITE_DAC)) == 0,
          "the program grants Local Service reading and nothing more");
  } else {
    note("the entries for Local Service cannot be read back here");
  }
  checkCases(
      {
          {"the companion's writing makes the tree untrusted by the strict rule",
           checkPrivateTree(privateFolder), work + " is writable by"},
          {"it is trusted where the companion folder is named",
           checkPrivateTree(privateFolder, {work}), ""},
          {"the companion counts only below the named folder",
           checkPrivateTree(privateFolder, {joinPath({privateFolder, "elsewhere"})}),
           work + " is writable by"},
          {"a program the companion may only read still passes", checkTrustedPath(tool), ""},
      },
      kept);

  // Repair: made private, the folders pass from then on, and Everyone's
  // entry is gone.
  auto repaired = makeTreePrivate(open);
  check(repaired.has_value(), "the open folder is made private (" + outcome(repaired) + ")");
  auto revoked = makeTreePrivate(granted);
  check(revoked.has_value() && grantedTo(granted, WinWorldSid) == 0 &&
            grantedTo(grantedTool, WinWorldSid) == 0,
        "making the Everyone:(M) folder private takes Everyone's entry away (" + outcome(revoked) +
            ")");
  checkCases(
      {
          {"the repaired tree passes", checkPrivateTree(open), ""},
          {"a program in the repaired folder passes", checkTrustedPath(openTool), ""},
          {"a program in the folder no longer open to Everyone passes",
           checkTrustedPath(grantedTool), ""},
      },
      kept);

  return failures == 0 ? 0 : 1;
}

bool underWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

bool isLink(const std::string& path) {
  DWORD attributes = ::GetFileAttributesW(widen(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Taking ownership and making private, over a tree with a link inside (a
// junction made here, or where none can be made, a link that the caller put
// at ROOT\owned\link leading to ROOT\target): what the link leads to must
// stay as it was. Runs after "trust" on the same ROOT.
int checkLinks(const std::string& root) {
  using namespace tarvo::platform;
  using tarvo::joinPath;
  const std::string adminsSid = "S-1-5-32-544";
  const bool kept = ownerOf(root) == adminsSid;
  const std::string owned = joinPath({root, "owned"});
  const std::string sub = joinPath({owned, "sub"});
  const std::string target = joinPath({root, "target"});
  const std::string link = joinPath({owned, "link"});
  const std::string behind = joinPath({target, "c.txt"});
  const std::string open = joinPath({target, "d.txt"});
  std::vector<std::string> ownedItems = {owned, joinPath({owned, "a.txt"}), sub,
                                         joinPath({sub, "b.txt"})};
  const std::vector<std::string> targetItems = {target, behind, open};
  for (const auto& folder : {owned, sub, target}) {
    ::CreateDirectoryW(widen(folder).c_str(), nullptr);
  }
  for (const auto& file : {ownedItems[1], ownedItems[3]}) (void)writeWhole(file, "x");
  // One file behind the link is private and its folder open to Everyone, so
  // that only a check of where the link leads can find the fault; the other
  // is open to Everyone, so that a walk that entered the link would show.
  const ACCESS_MASK modify = FILE_GENERIC_READ | FILE_GENERIC_WRITE | FILE_GENERIC_EXECUTE | DELETE;
  check(writeNewFile(behind, "x") && writeNewFile(open, "x") && makeTreePrivate(target) &&
            addEntry(target, WinWorldSid, modify, NO_INHERITANCE) &&
            addEntry(open, WinWorldSid, modify, NO_INHERITANCE),
        "a folder that Everyone may change, holding a private file and an open one, is made");
  const bool junction = !isLink(link) && makeJunction(link, target);
  if (!isLink(link)) {
    note("no link to walk past: no junction could be made here (FSCTL_SET_REPARSE_POINT)");
    return failures == 0 ? 0 : 1;
  }
  ownedItems.push_back(link);

  bool userOwns = true;
  for (const auto& item : ownedItems) userOwns = ownAsUser(item) && userOwns;
  for (const auto& item : targetItems) userOwns = ownAsUser(item) && userOwns;
  const std::string userSid = ownerOf(target);
  check(userOwns && userSid != adminsSid, "the trees are owned by the user (" + userSid + ")");
  auto alone = takeOwnershipOfItem(owned);
  check(alone.has_value(), "ownership of the folder alone is taken (" + outcome(alone) + ")");
  if (kept) {
    check(ownerOf(owned) == adminsSid, owned + " is owned by the Administrators");
    for (const auto& item : ownedItems) {
      if (item == owned) continue;
      check(ownerOf(item) == userSid, item + ", below it, keeps its owner (" + ownerOf(item) + ")");
    }
  }
  auto taken = takeOwnershipTree(owned);
  check(taken.has_value(), "ownership of the tree with the link is taken (" + outcome(taken) + ")");
  if (kept) {
    for (const auto& item : ownedItems) {
      check(ownerOf(item) == adminsSid,
            item + " is owned by the Administrators (" + ownerOf(item) + ")");
    }
    for (const auto& item : targetItems) {
      check(ownerOf(item) == userSid,
            item + ", behind the link, keeps its owner (" + ownerOf(item) + ")");
    }
  } else {
    note("the owners that the walk set cannot be read back here");
  }

  auto made = makeTreePrivate(owned);
  check(made.has_value(), "the tree with the link is made private (" + outcome(made) + ")");
  for (const auto& item : ownedItems) {
    if (item == link && !kept) continue;  // a link keeps no rights of its own here
    check(grantedTo(item, WinWorldSid) == 0, item + " grants Everyone nothing");
  }
  check((grantedTo(open, WinWorldSid) & FILE_WRITE_DATA) != 0,
        open + ", behind the link, still lets Everyone change it: the walk did not enter the link");
  bool targetKept = (grantedTo(target, WinWorldSid) & FILE_WRITE_DATA) != 0;
  if (!targetKept && !junction && underWine()) {
    note("Wine gives the rights set on a link to what it leads to (" + target +
         " lost Everyone's entry when the link was made private)");
  } else {
    check(targetKept, target + ", where the link leads, still lets Everyone change it");
  }
  checkCases(
      {
          {"a tree with a link or junction inside is refused", checkPrivateTree(owned),
           link + " is a link", tarvo::ErrorKind::accessDenied, true},
          {"the same link below a companion folder is the companion's and let be",
           checkPrivateTree(owned, {owned}), ""},
          {"a program reached through the link is refused for the folder it is really in",
           checkTrustedPath(joinPath({link, "c.txt"})), target + " is writable by Everyone",
           tarvo::ErrorKind::accessDenied, targetKept},
          {"a tree that is itself a link is refused, never walked where it leads",
           checkPrivateTree(link), link + " is a link", tarvo::ErrorKind::accessDenied, true},
      },
      kept);
  return failures == 0 ? 0 : 1;
}
// Removing trees by the platform's own walk, never by std::filesystem (whose
// MinGW build takes a junction for a folder): a tree whose folders hold a
// read-only file goes whole; in a tree with a link inside (a junction made
// here, or where none can be made, the link that the caller put at
// ROOT\removal\tree\sub\link leading to ROOT\removal\outside) the link
// check sees the link, and removing the tree leaves where it leads and the
// file there whole.
int checkRemoval(const std::string& root) {
  using namespace tarvo::platform;
  using tarvo::joinPath;
  const std::string base = joinPath({root, "removal"});
  const std::string plain = joinPath({base, "plain"});
  const std::string tree = joinPath({base, "tree"});
  const std::string sub = joinPath({tree, "sub"});
  const std::string outside = joinPath({base, "outside"});
  const std::string kept = joinPath({outside, "kept.txt"});
  const std::string link = joinPath({sub, "link"});
  for (const auto& folder : {base, plain, joinPath({plain, "a"}), tree, sub, outside}) {
    ::CreateDirectoryW(widen(folder).c_str(), nullptr);
  }
  const std::string readOnly = joinPath({plain, "a", "read-only.txt"});
  check(writeWhole(readOnly, "x") && writeWhole(kept, "kept") &&
            writeWhole(joinPath({sub, "file.txt"}), "x") &&
            ::SetFileAttributesW(widen(readOnly).c_str(), FILE_ATTRIBUTE_READONLY),
        "the trees are made");
  auto plainRemoved = tarvo::removeTree(plain);
  check(plainRemoved.has_value() && itemKind(plain) == ItemKind::missing,
        "a tree holding a read-only file is removed whole (" + outcome(plainRemoved) + ")");

  const bool junction = !isLink(link) && makeJunction(link, outside);
  if (!isLink(link)) {
    note("no link to remove: no junction could be made here (FSCTL_SET_REPARSE_POINT)");
    return failures == 0 ? 0 : 1;
  }
  const char* what = junction ? "a junction" : "the caller's link";
  check(itemKind(link) == ItemKind::link,
        std::string("the link check sees ") + what + " as a link");
  auto present = tarvo::pathExists(link, false);
  check(present && *present, std::string(what) + " exists, looked at itself");
  check(itemKind(tree) == ItemKind::folder && itemKind(kept) == ItemKind::file,
        "the tree is a folder and the file where the link leads a file");
  auto removed = tarvo::removeTree(tree);
  auto content = readFileShared(kept, 64);
  check(
      content && *content == "kept",
      "the file where the link leads is whole after the tree's removal (" + outcome(removed) + ")");
  check(itemKind(outside) == ItemKind::folder, "the folder where the link leads is still there");
  if (junction || !underWine()) {
    check(removed.has_value() && itemKind(tree) == ItemKind::missing,
          std::string("the tree and ") + what + " in it are removed (" + outcome(removed) + ")");
  } else {
    note(
        "Wine deletes through a link what it leads to, so the link itself cannot be deleted "
        "here (" +
        outcome(removed) + ")");
  }
  return failures == 0 ? 0 : 1;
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
  if (args.size() == 2 && args[0] == "links") return checkLinks(args[1]);
  if (args.size() == 2 && args[0] == "removal") return checkRemoval(args[1]);
  if (args.size() == 2 && args[0] == "descriptors") return checkDefaultDescriptors(args[1]);
  if (args.size() == 2 && args[0] == "trust") {
    wchar_t temp[MAX_PATH + 1];
    DWORD length = ::GetTempPathW(MAX_PATH + 1, temp);
    std::string userFolder = narrow(std::wstring_view(temp, length));
    while (userFolder.size() > 3 && userFolder.back() == '\\') userFolder.pop_back();
    return checkTrust(args[1], userFolder);
  }
  if (args.size() == 5 && args[0] == "hold") {
    return hold(args[1], args[2], std::stoi(args[3]), args[4]);
  }
  std::fprintf(stderr,
               "usage: file-security-smoke acl FOLDER | replace FOLDER all|rw HOLD_MS | "
               "read FOLDER | trust ROOT | links ROOT | removal ROOT | descriptors TABLE\n");
  return 2;
}
