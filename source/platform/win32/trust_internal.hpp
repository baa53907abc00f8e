// What the trust checks, the tree walks and the grants of the Windows
// layer share: paths in the form every call gets, opening an item as
// itself, the rights of a walk, and one item judged by the rule.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/win32/handle.hpp"
#include "platform/win32/security_descriptor.hpp"
#include "platform/win32/trust_rule.hpp"

namespace tarvo::platform {

inline constexpr DWORD trustShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool equalFold(std::wstring_view a, std::wstring_view b);

// The absolute form, without a trailing separator except at the root.
Result<std::wstring> fullPath(const std::string& path);
// The form every call gets, so that deep trees (virtual environments) are
// not cut off at MAX_PATH.
std::wstring extended(const std::wstring& full);
// How the path is named to people: as given, without the \\?\ prefix.
std::string shown(const std::wstring& full);
std::wstring parentOf(const std::wstring& full);
bool isAtOrBelow(const std::wstring& item, const std::wstring& folder);
std::wstring childOf(const std::wstring& folder, const wchar_t* name);

// Opens the item itself: a link or a junction is not followed. Backup
// semantics let an administrator with the backup and restore rights open
// what its DACL would refuse.
HANDLE openItem(const std::wstring& full, DWORD access);

// Impersonates, on the calling thread only, a copy of this process's token
// with the backup, restore and take-ownership privileges enabled, for as
// long as it lives. Enabling them on the process token instead would let
// every other thread of the service open any file past its DACL meanwhile.
// A privilege the token does not hold stays off; what it was needed for
// then fails with access denied.
class BackupRights {
 public:
  BackupRights() {
    HANDLE current = nullptr;
    if (::OpenThreadToken(::GetCurrentThread(), TOKEN_IMPERSONATE, TRUE, &current)) {
      previous_.value = current;
    }
    HANDLE process = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY, &process)) {
      return;
    }
    Handle own(process);
    HANDLE copy = nullptr;
    if (!::DuplicateTokenEx(own.value, TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY | TOKEN_IMPERSONATE,
                            nullptr, SecurityImpersonation, TokenImpersonation, &copy)) {
      return;
    }
    Handle impersonation(copy);
    for (const wchar_t* name : {SE_BACKUP_NAME, SE_RESTORE_NAME, SE_TAKE_OWNERSHIP_NAME}) {
      TOKEN_PRIVILEGES enable{};
      enable.PrivilegeCount = 1;
      enable.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
      if (::LookupPrivilegeValueW(nullptr, name, &enable.Privileges[0].Luid)) {
        ::AdjustTokenPrivileges(impersonation.value, FALSE, &enable, 0, nullptr, nullptr);
      }
    }
    active_ = ::SetThreadToken(nullptr, impersonation.value) != 0;
  }
  BackupRights(const BackupRights&) = delete;
  BackupRights& operator=(const BackupRights&) = delete;
  ~BackupRights() {
    if (!active_) return;
    if (previous_.valid()) {
      ::SetThreadToken(nullptr, previous_.value);
    } else {
      ::RevertToSelf();
    }
  }

 private:
  Handle previous_;
  bool active_ = false;
};

// The item by the rule, judged on the handle it was opened by; returns its
// attributes.
Result<DWORD> checkItem(const std::wstring& full, TrustRule rule, bool companion);
// The same for an item already open (with READ_CONTROL); `full` names it.
Status checkOpenedItem(HANDLE item, const std::wstring& full, TrustRule rule, bool companion);

// Whether the descriptor's owner is one that the rule trusts everywhere
// (the system, the Administrators, TrustedInstaller; Wine's one user).
bool ownedByTrusted(PSECURITY_DESCRIPTOR descriptor);

// Visits the item and, when it is a folder and not a link or junction,
// everything below it, each folder before what it holds. Never follows a
// reparse point: it is visited itself and not entered.
using Visit = std::function<Status(const std::wstring& full, DWORD attributes)>;
Status walkTree(const std::wstring& root, const Visit& visit);

// Administrators as the owner and the private DACL.
const Result<SecurityDescriptor>& privateDescriptor(bool folder);

}  // namespace tarvo::platform
