/*
 * Extracts ZIP entries to disk under a folder, or refuses them by name. extractEntries drives the
 * walk: safeEntryName turns each stored name into a clean relative path, the optional admit check
 * follows, and writeEntry makes the folders and writes the data that readZipEntry delivers in
 * chunks. An Extraction carries the cleaned destination and the folders already made from entry to
 * entry. unzipTo is the same walk with a fixed set of rules.
 */
#include "foundation/unzip.hpp"

#include <chrono>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "foundation/files.hpp"
#include "platform/env.hpp"
#include "platform/file.hpp"

namespace tarvo {

namespace {

constexpr int createAttempts = 10;
constexpr auto createPause = std::chrono::milliseconds(300);
constexpr char sep = platform::pathSeparator;

bool isSeparator(char c) {
  return c == '/' || c == '\\';
}

}  // namespace

// Splits the path at either slash kind and keeps a stack of elements: a/./b//../c pushes a and b,
// drops b at the .., pushes c and gives a and c joined by the native separator. An empty path, or
// one that cancels out such as a/.., gives a single dot.
std::string cleanPath(const std::string& path) {
  if (path.empty()) return ".";
  // The root part survives cleaning: "/" on POSIX; "C:\" or "\\server\share\" on Windows.
  std::string root;
  std::size_t at = 0;
#ifdef _WIN32
  if (path.size() >= 2 && path[1] == ':') {
    root = path.substr(0, 2);
    at = 2;
  }
#endif
  if (at < path.size() && isSeparator(path[at])) {
    root += sep;
    ++at;
  }
  std::vector<std::string> kept;
  while (at <= path.size()) {
    std::size_t end = at;
    while (end < path.size() && !isSeparator(path[end])) ++end;
    std::string element = path.substr(at, end - at);
    if (element == "..") {
      // A kept .. cannot be cancelled by another one, so ../../x keeps both, while /../x becomes
      // /x.
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (root.empty()) {
        kept.push_back(element);  // a relative path may climb; a rooted one may not
      }
    } else if (!element.empty() && element != ".") {
      kept.push_back(element);
    }
    if (end >= path.size()) break;
    at = end + 1;
  }
  std::string out = root;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += sep;
    out += kept[i];
  }
  return out.empty() ? "." : out;
}

std::optional<std::string> safeEntryName(const std::string& entryName, EntryNames names) {
  std::string_view name = entryName;
  bool rooted = !name.empty() && isSeparator(name.front());
  if (names == EntryNames::joinedUnder) {
    while (!name.empty() && isSeparator(name.front())) name.remove_prefix(1);
  }
  std::string relative = cleanPath(std::string(name));
  // After cleaning, .. can remain only at the front of a relative path, so testing the front is
  // enough. A name such as ..data merely starts with dots and is not a climb.
  bool climbs = relative == ".." || (relative.starts_with("..") && isSeparator(relative[2]));
  if (relative == "." || climbs) return std::nullopt;
  if (names == EntryNames::strictlyRelative &&
      (rooted || isSeparator(relative.front()) || relative.starts_with("..") ||
       relative.find(':') != std::string::npos)) {
    return std::nullopt;
  }
  return relative;
}

namespace {

// One archive's walk: the destination cleaned once, and the folders already
// made, so that thousands of files in a few folders cost no folder calls.
struct Extraction {
  const ZipArchive& archive;
  const ZipRules& rules;
  std::string folder;
  std::string prefix;
  std::unordered_set<std::string> madeFolders;
};

Status makeFolder(Extraction& walk, const std::string& path) {
  if (walk.madeFolders.contains(path)) return {};
  if (auto made = createFolders(path); !made) return made;
  // Remembered only after success, so a folder that failed is tried again when next needed.
  walk.madeFolders.insert(path);
  return {};
}

Result<platform::WriteFile> createFile(Extraction& walk, const std::string& path,
                                       const std::string& parent) {
  Result<platform::WriteFile> file = fail("not opened");
  for (int attempt = 1; attempt <= walk.rules.createAttempts; ++attempt) {
    if (attempt > 1) {
      // The folder is made again in case someone removed it meanwhile.
      walk.madeFolders.erase(parent);
      (void)makeFolder(walk, parent);
    }
    file = platform::openForWriting(path);
    if (file) break;
    if (walk.rules.createAttempts > 1) std::this_thread::sleep_for(createPause);
  }
  return file;
}

Status writeEntry(Extraction& walk, const ZipEntry& entry, const std::string& relative) {
  std::string target = walk.prefix + relative;
  if (entry.isDirectory()) return makeFolder(walk, target);
  // cleanPath left only native separators, so one search is enough. For bin/tool the parent is the
  // bin folder under the destination; for tool it is the destination itself. Making the parent
  // here means an archive needs no directory entries of its own.
  auto slash = relative.find_last_of(sep);
  std::string parent =
      slash == std::string::npos ? walk.folder : walk.prefix + relative.substr(0, slash);
  if (auto made = makeFolder(walk, parent); !made) return made;

  std::string written = walk.rules.replaceWhole ? target + ".new" : target;
  auto file = createFile(walk, written, parent);
  if (!file) return fail(wrap(file.error(), "creating " + written));
  Status copied = readZipEntry(walk.archive, entry, [&](std::string_view chunk) {
    return platform::writeChunk(*file, chunk);
  });
  // Closing writes the last buffered block, so its failure is a copy failure.
  Status closed = platform::closeFile(*file);
  // The file is closed by now on either path, and a copy error is reported ahead of a closing
  // error.
  if (!copied) return copied;
  if (!closed) return fail(wrap(closed.error(), "writing " + written));
  // One execute bit of owner, group or other is enough. The mark is set before the move, so a
  // replaced target appears with it already in place.
  if (walk.rules.keepExecutable && (entry.unixMode() & 0111) != 0) {
    if (auto marked = platform::markExecutable(written); !marked) return marked;
  }
  if (walk.rules.replaceWhole) return platform::moveFile(written, target, true);
  return {};
}

}  // namespace

Status extractEntries(const ZipArchive& archive, const std::string& folder, const ZipRules& rules) {
  Extraction walk{archive, rules, cleanPath(folder), {}, {}};
  // A root such as / already ends in a separator and must not get a second one.
  walk.prefix = walk.folder.ends_with(sep) ? walk.folder : walk.folder + sep;
  if (auto made = makeFolder(walk, walk.folder); !made) return made;
  for (const ZipEntry& entry : archive.entries) {
    auto relative = safeEntryName(entry.name, rules.names);
    // unsafeName is called without a check for emptiness, so the rules must supply it whenever a
    // name may be refused.
    if (!relative) return fail(rules.unsafeName(entry));
    if (rules.admit) {
      if (auto admitted = rules.admit(entry); !admitted) return admitted;
    }
    if (auto written = writeEntry(walk, entry, *relative); !written) return written;
  }
  return {};
}

Status unzipTo(const std::string& archivePath, const std::string& destination) {
  auto archive = openZip(archivePath);
  if (!archive) return fail(archive.error());
  ZipRules rules;
  rules.names = EntryNames::joinedUnder;
  rules.createAttempts = createAttempts;
  // Archives of programs (FFmpeg) mark their executables; elsewhere than on
  // Windows that mark is what lets them run.
  rules.keepExecutable = true;
  rules.unsafeName = [](const ZipEntry& entry) {
    return Error{"unsafe zip entry: " + entry.name, ErrorKind::accessDenied, 0, nullptr};
  };
  return extractEntries(*archive, destination, rules);
}

}  // namespace tarvo
