// Paths as UTF-8 strings everywhere; std::filesystem only at the edges.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace tarvo {

// Joins path elements with the platform separator, skipping empty ones.
std::string joinPath(std::initializer_list<std::string_view> parts);

// UTF-8 text to a filesystem path (and back) without the narrow code page
// conversion that Windows would otherwise apply.
std::filesystem::path fsPath(const std::string& utf8);
std::string pathText(const std::filesystem::path& path);

bool fileExists(const std::string& path);

// The size of a regular file (links followed), or -1 when there is none.
std::int64_t regularFileSize(const std::string& path);

// Reads at most maxBytes of a file; a read error after an open keeps what was
// read. Readers never block an atomic replacement of the file (on Windows it is
// opened with delete sharing). A missing file is kind notFound ("open PATH: no
// such file"), one that exists but cannot be opened kind accessDenied.
Result<std::string> readFileCapped(const std::string& path, std::size_t maxBytes);

// The last `bytes` of a file (a log), from the first whole line within them;
// empty when the file cannot be read.
std::string readFileTail(const std::string& path, std::size_t bytes);

// Deletes a file: true when it was deleted, false when nothing was there;
// any other failure is an error that names the path.
Result<bool> removeFileIfPresent(const std::string& path);

// Creates a folder with all its parents.
Status createFolders(const std::string& path);

// Deletes a folder with everything in it; a missing folder is no error. A
// link or junction in it (or at the path) is deleted itself, never followed
// (platform::removeTreeNoFollow).
Status removeTree(const std::string& path);

// The same, but every folder it creates is private from creation: POSIX mode
// 0700; on Windows only SYSTEM and Administrators, nothing inherited from the
// parent. The ACL recipes that run afterwards add the service's own rights.
// Folders that already exist keep their rights.
Status createPrivateFolders(const std::string& path);

// Whether something exists at the path: false only when the status query
// says it does not exist; any other failure of the query is an error. With
// followLinks false a link is looked at itself, not its target (on Windows
// any reparse point, a junction included: platform::itemKind).
Result<bool> pathExists(const std::string& path, bool followLinks = true);

}  // namespace tarvo
