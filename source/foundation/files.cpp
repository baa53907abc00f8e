#include "foundation/files.hpp"

#include <fstream>
#include <system_error>
#include <vector>

#include "platform/env.hpp"
#include "platform/file.hpp"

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

Status removeTree(const std::string& path) {
  // Not std::filesystem::remove_all: MinGW's takes a junction for a folder
  // and empties where it leads.
  if (auto removed = platform::removeTreeNoFollow(path); !removed) {
    return fail(wrap(removed.error(), "remove " + path));
  }
  return {};
}

std::int64_t regularFileSize(const std::string& path) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(fsPath(path), error)) return -1;
  auto size = std::filesystem::file_size(fsPath(path), error);
  return error ? -1 : static_cast<std::int64_t>(size);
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
  if (!followLinks) {
    // MinGW's symlink_status follows links and junctions as status does.
    auto kind = platform::itemKind(path);
    if (!kind) return fail(wrap(kind.error(), "stat " + path));
    return *kind != platform::ItemKind::missing;
  }
  std::error_code error;
  auto status = std::filesystem::status(fsPath(path), error);
  if (status.type() == std::filesystem::file_type::not_found) return false;
  if (error) return fail(filesystemError("stat", path, error));
  return true;
}

Result<std::string> readFileCapped(const std::string& path, std::size_t maxBytes) {
  auto content = platform::readFileShared(path, maxBytes);
  if (content) return content;
  const Error& error = content.error();
  bool present = is(error, ErrorKind::accessDenied);
  if (!present && !is(error, ErrorKind::notFound)) {
    // A path through a file, a directory, a name the system rejects: what the
    // callers tell apart is whether anything is there at all.
    auto exists = pathExists(path);
    if (!exists) return fail(wrap(exists.error(), "open " + path));
    present = *exists;
  }
  if (!present) return fail("open " + path + ": no such file", ErrorKind::notFound, error.code);
  return fail("open " + path + ": cannot be read", ErrorKind::accessDenied, error.code);
}

Result<bool> removeFileIfPresent(const std::string& path) {
  std::error_code error;
  bool removed = std::filesystem::remove(fsPath(path), error);
  if (error == std::errc::no_such_file_or_directory) return false;
  if (error) return fail(filesystemError("remove", path, error));
  return removed;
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
    std::string folder = pathText(*it);
    auto made = platform::createPrivateFolder(folder);
    if (made) continue;
    // Another process may have made it meanwhile, which is no failure.
    if (is(made.error(), ErrorKind::alreadyExists) && std::filesystem::is_directory(*it, error)) {
      continue;
    }
    return fail("mkdir " + folder + ": " + made.error().text, made.error().kind, made.error().code);
  }
  return {};
}

std::string readFileTail(const std::string& path, std::size_t bytes) {
  std::ifstream in(fsPath(path), std::ios::binary | std::ios::ate);
  if (!in) return "";
  const std::streamoff size = in.tellg();
  if (size <= 0) return "";
  const std::streamoff start =
      size > static_cast<std::streamoff>(bytes) ? size - static_cast<std::streamoff>(bytes) : 0;
  in.seekg(start);
  std::string text(static_cast<std::size_t>(size - start), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (start > 0) {
    auto newline = text.find('\n');
    text.erase(0, newline == std::string::npos ? text.size() : newline + 1);
  }
  return text;
}

}  // namespace tarvo
