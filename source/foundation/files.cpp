#include "foundation/files.hpp"

#include <fstream>
#include <system_error>
#include <vector>

#include "platform/env.hpp"

namespace tarvo {

std::string joinPath(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (!out.empty() && out.back() != platform::pathSeparator) out += platform::pathSeparator;
    out += part;
  }
  return out;
}

std::filesystem::path fsPath(const std::string& utf8) {
  return {std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size())};
}

std::string pathText(const std::filesystem::path& path) {
  std::u8string text = path.u8string();
  return {reinterpret_cast<const char*>(text.data()), text.size()};
}

bool fileExists(const std::string& path) {
  std::error_code error;
  return std::filesystem::exists(fsPath(path), error);
}

namespace {

Error filesystemError(const std::string& what, const std::string& path, std::error_code error) {
  ErrorKind kind = ErrorKind::other;
  if (error == std::errc::no_such_file_or_directory) kind = ErrorKind::notFound;
  if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted) {
    kind = ErrorKind::accessDenied;
  }
  return Error{what + " " + path + ": " + error.message(), kind, error.value(), nullptr};
}

}  // namespace

Result<bool> pathExists(const std::string& path, bool followLinks) {
  std::error_code error;
  auto status = followLinks ? std::filesystem::status(fsPath(path), error)
                            : std::filesystem::symlink_status(fsPath(path), error);
  if (status.type() == std::filesystem::file_type::not_found) return false;
  if (error) return fail(filesystemError("stat", path, error));
  return true;
}

Result<std::string> readFileCapped(const std::string& path, std::size_t maxBytes) {
  std::ifstream in(fsPath(path), std::ios::binary);
  // A file that appears between a failed open and the look that explains it
  // (another process moving it into place) is not unreadable: open it again.
  // The answer of the last look decides, never a later one.
  Result<bool> exists = true;
  for (int attempt = 0; !in && attempt < 3; ++attempt) {
    exists = pathExists(path);
    if (!exists || !*exists) break;
    in.clear();
    in.open(fsPath(path), std::ios::binary);
  }
  if (!in) {
    if (!exists) return fail(wrap(exists.error(), "open " + path));
    return fail("open " + path + ": " + (*exists ? "cannot be read" : "no such file"),
                *exists ? ErrorKind::accessDenied : ErrorKind::notFound);
  }
  std::string content;
  char buffer[8192];
  while (content.size() < maxBytes && in) {
    std::size_t want = std::min(sizeof buffer, maxBytes - content.size());
    in.read(buffer, static_cast<std::streamsize>(want));
    content.append(buffer, static_cast<std::size_t>(in.gcount()));
  }
  return content;
}

Status createFolders(const std::string& path) {
  std::error_code error;
  std::filesystem::create_directories(fsPath(path), error);
  if (error) {
    ErrorKind kind =
        error == std::errc::permission_denied ? ErrorKind::accessDenied : ErrorKind::other;
    return fail("mkdir " + path + ": " + error.message(), kind, error.value());
  }
  return {};
}

Status createPrivateFolders(const std::string& path) {
  std::filesystem::path target = fsPath(path);
  std::vector<std::filesystem::path> missing;
  std::error_code error;
  for (auto at = target; !at.empty() && !std::filesystem::exists(at, error);
       at = at.parent_path()) {
    missing.push_back(at);
    if (at == at.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (!std::filesystem::create_directory(*it, error) && error) {
      return fail(filesystemError("mkdir", pathText(*it), error));
    }
    std::filesystem::permissions(*it, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, error);
  }
  return {};
}

}  // namespace tarvo
