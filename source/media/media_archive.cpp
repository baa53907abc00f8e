#include "media/media_archive.hpp"

#include <filesystem>
#include <vector>

#include "foundation/files.hpp"
#include "foundation/unzip.hpp"

namespace tarvo {

Status placeSingleFolderArchive(const std::string& archivePath, const std::string& extractDir,
                                const std::string& destination, const std::string& name) {
  struct RemoveExtract {
    std::string path;
    ~RemoveExtract() { (void)removeTree(path); }
  } removeExtract{extractDir};
  (void)removeTree(extractDir);
  if (auto extracted = unzipTo(archivePath, extractDir); !extracted) {
    return fail(wrap(extracted.error(), "extracting " + name));
  }
  std::vector<std::filesystem::directory_entry> entries;
  std::error_code error;
  for (std::filesystem::directory_iterator walk(fsPath(extractDir), error), end;
       !error && walk != end; walk.increment(error)) {
    entries.push_back(*walk);
  }
  if (error || entries.size() != 1 || !entries.front().is_directory(error)) {
    return fail("unexpected " + name + " archive layout", ErrorKind::invalidData);
  }
  if (auto cleared = removeTree(destination); !cleared) {
    return fail(wrap(cleared.error(), "clearing " + name + " destination"));
  }
  std::filesystem::rename(entries.front().path(), fsPath(destination), error);
  if (error) {
    Error cause{error.message(), ErrorKind::other, error.value(), nullptr};
    return fail(wrap(cause, "placing " + name));
  }
  return {};
}

}  // namespace tarvo
