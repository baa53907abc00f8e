// Who holds a folder open, and moves that wait for the next start of
// Windows. Microsoft's pages: "RmStartSession", "RmRegisterResources",
// "RmGetList" (restartmanager.h) and "MoveFileExW" (winbase.h,
// MOVEFILE_DELAY_UNTIL_REBOOT and the PendingFileRenameOperations value
// that the Session Manager reads at start).
#include <windows.h>

#include <restartmanager.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/held_files.hpp"
#include "platform/win32/trust_internal.hpp"
#include "platform/win32/wide.hpp"

namespace tarvo::platform {

namespace {

// rstrtmgr.dll is not one of the Known DLLs: it is loaded from System32 by
// name, never from beside the executable.
struct RestartManager {
  decltype(&::RmStartSession) startSession = nullptr;
  decltype(&::RmRegisterResources) registerResources = nullptr;
  decltype(&::RmGetList) getList = nullptr;
  decltype(&::RmEndSession) endSession = nullptr;
};

const Result<RestartManager>& restartManager() {
  static const Result<RestartManager> api = []() -> Result<RestartManager> {
    SystemLibrary library{L"rstrtmgr.dll", std::nullopt};
    RestartManager loaded;
    library.resolve(loaded.startSession, "RmStartSession");
    library.resolve(loaded.registerResources, "RmRegisterResources");
    library.resolve(loaded.getList, "RmGetList");
    library.resolve(loaded.endSession, "RmEndSession");
    if (auto missing = library.failure()) return fail(std::move(*missing));
    return loaded;
  }();
  return api;
}

// A folder held open is most often held below its top (a command prompt
// whose current folder is a subfolder); every item is asked about, up to a
// bound that keeps a huge tree from stalling the installer.
constexpr std::size_t heldItemsAsked = 4096;

// The pending moves as the Session Manager keeps them: pairs of "\??\path"
// and the destination ("!\??\path" to replace, empty to delete).
constexpr const wchar_t* sessionManagerKey = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager";
constexpr const wchar_t* pendingMovesValue = L"PendingFileRenameOperations";

}  // namespace

bool refusedAsHeld(const Error& error) {
  return error.code == ERROR_SHARING_VIOLATION || error.code == ERROR_LOCK_VIOLATION ||
         error.code == ERROR_ACCESS_DENIED;
}

std::vector<std::string> programsHolding(const std::string& path) {
  const auto& api = restartManager();
  auto full = fullPath(path);
  if (!api || !full) return {};
  std::vector<std::wstring> items;
  (void)walkTree(*full, [&items](const std::wstring& item, DWORD) -> Status {
    if (items.size() >= heldItemsAsked) return fail("enough");
    items.push_back(item);
    return {};
  });
  if (items.empty()) return {};
  std::vector<LPCWSTR> names;
  for (const auto& item : items) names.push_back(item.c_str());

  DWORD session = 0;
  WCHAR key[CCH_RM_SESSION_KEY + 1] = {};
  if (api->startSession(&session, 0, key) != ERROR_SUCCESS) return {};
  std::vector<std::string> holders;
  if (api->registerResources(session, static_cast<UINT>(names.size()), names.data(), 0, nullptr, 0,
                             nullptr) == ERROR_SUCCESS) {
    std::vector<RM_PROCESS_INFO> found(8);
    DWORD code = ERROR_MORE_DATA;
    for (int attempt = 0; attempt < 4 && code == ERROR_MORE_DATA; ++attempt) {
      UINT needed = 0;
      UINT count = static_cast<UINT>(found.size());
      DWORD reasons = 0;
      code = api->getList(session, &needed, &count, found.data(), &reasons);
      if (code == ERROR_MORE_DATA) {
        found.resize(needed + 4);
        continue;
      }
      if (code != ERROR_SUCCESS) break;
      for (UINT index = 0; index < count; ++index) {
        const RM_PROCESS_INFO& info = found[index];
        std::string name = narrow(info.strAppName);
        if (name.empty()) name = "a program";
        holders.push_back(name + " (process " + std::to_string(info.Process.dwProcessId) + ")");
      }
    }
  }
  api->endSession(session);
  std::sort(holders.begin(), holders.end());
  holders.erase(std::unique(holders.begin(), holders.end()), holders.end());
  return holders;
}

Status moveAtRestart(const std::string& source, const std::string& destination) {
  auto from = ptr(source);
  auto to = ptr(destination);
  if (!from || !to) return fail("invalid argument: path contains a NUL character");
  if (!::MoveFileExW(from->c_str(), to->c_str(), MOVEFILE_DELAY_UNTIL_REBOOT)) {
    return fail(wrap(windowsError(::GetLastError()),
                     "asking Windows to move " + source + " when it next starts"));
  }
  return {};
}

Status cancelMoveAtRestart(const std::string& source) {
  auto full = fullPath(source);
  if (!full) return fail(full.error());
  HKEY key = nullptr;
  LSTATUS opened = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, sessionManagerKey, 0,
                                   KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_WOW64_64KEY, &key);
  if (opened != ERROR_SUCCESS) {
    return fail(wrap(windowsError(static_cast<DWORD>(opened)), "opening the Session Manager key"));
  }
  struct KeyCloser {
    HKEY key;
    ~KeyCloser() { ::RegCloseKey(key); }
  } closer{key};
  DWORD type = 0;
  DWORD bytes = 0;
  LSTATUS read = ::RegQueryValueExW(key, pendingMovesValue, nullptr, &type, nullptr, &bytes);
  if (read == ERROR_FILE_NOT_FOUND) return {};
  if (read != ERROR_SUCCESS || type != REG_MULTI_SZ) return {};
  std::vector<wchar_t> buffer(bytes / sizeof(wchar_t) + 2, L'\0');
  DWORD size = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
  read = ::RegQueryValueExW(key, pendingMovesValue, nullptr, &type,
                            reinterpret_cast<BYTE*>(buffer.data()), &size);
  if (read != ERROR_SUCCESS) {
    return fail(wrap(windowsError(static_cast<DWORD>(read)), "reading the moves due at start"));
  }
  // The strings of the value, an empty one (a deletion's destination)
  // included; the value ends with an extra NUL.
  std::vector<std::wstring> strings;
  std::size_t length = size / sizeof(wchar_t);
  std::size_t at = 0;
  while (at < length) {
    std::size_t end = at;
    while (end < length && buffer[end] != L'\0') ++end;
    strings.emplace_back(buffer.data() + at, end - at);
    at = end + 1;
  }
  while (!strings.empty() && strings.back().empty() && strings.size() % 2 != 0) strings.pop_back();
  const std::wstring ours = L"\\??\\" + *full;
  std::vector<std::wstring> kept;
  bool changed = false;
  for (std::size_t index = 0; index + 1 < strings.size(); index += 2) {
    if (equalFold(strings[index], ours)) {
      changed = true;
      continue;
    }
    kept.push_back(strings[index]);
    kept.push_back(strings[index + 1]);
  }
  if (!changed) return {};
  LSTATUS written = ERROR_SUCCESS;
  if (kept.empty()) {
    written = ::RegDeleteValueW(key, pendingMovesValue);
  } else {
    std::wstring joined;
    for (const auto& text : kept) {
      joined += text;
      joined.push_back(L'\0');
    }
    joined.push_back(L'\0');
    written = ::RegSetValueExW(key, pendingMovesValue, 0, REG_MULTI_SZ,
                               reinterpret_cast<const BYTE*>(joined.data()),
                               static_cast<DWORD>(joined.size() * sizeof(wchar_t)));
  }
  if (written != ERROR_SUCCESS) {
    return fail(wrap(windowsError(static_cast<DWORD>(written)), "taking back a move due at start"));
  }
  return {};
}

}  // namespace tarvo::platform
