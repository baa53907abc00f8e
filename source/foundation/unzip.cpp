#include "foundation/unzip.hpp"

#include <chrono>
#include <thread>
#include <vector>

#include "foundation/files.hpp"
#include "foundation/zip_reader.hpp"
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

std::optional<std::string> safeEntryPath(const std::string& folder, const std::string& entryName) {
  std::string base = cleanPath(folder);
  std::string target = cleanPath(folder + sep + entryName);
  std::string prefix = base.ends_with(sep) ? base : base + sep;
  if (!target.starts_with(prefix) || target.size() == prefix.size()) return std::nullopt;
  return target;
}

Status unzipTo(const std::string& archivePath, const std::string& destination) {
  auto archive = openZip(archivePath);
  if (!archive) return fail(archive.error());
  if (auto made = createFolders(destination); !made) return made;

  for (const ZipEntry& entry : archive->entries) {
    auto target = safeEntryPath(destination, entry.name);
    if (!target) return fail("unsafe zip entry: " + entry.name, ErrorKind::accessDenied);
    if (entry.isDirectory()) {
      if (auto made = createFolders(*target); !made) return made;
      continue;
    }
    if (auto made = createFolders(pathText(fsPath(*target).parent_path())); !made) return made;

    Result<platform::WriteFile> file = fail("not opened");
    for (int attempt = 1; attempt <= createAttempts; ++attempt) {
      file = platform::openForWriting(*target);
      if (file) break;
      std::this_thread::sleep_for(createPause);
    }
    if (!file) return fail(wrap(file.error(), "creating " + *target));

    Status copied = readZipEntry(*archive, entry, [&](std::string_view chunk) {
      return platform::writeChunk(*file, chunk);
    });
    // Closing writes the last buffered block, so its failure is a copy failure.
    Status closed = platform::closeFile(*file);
    if (!copied) return copied;
    if (!closed) return fail(wrap(closed.error(), "writing " + *target));
  }
  return {};
}

}  // namespace tarvo
