#include "foundation/files.hpp"

#include <fstream>
#include <system_error>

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

Result<std::string> readFileCapped(const std::string& path, std::size_t maxBytes) {
  std::ifstream in(fsPath(path), std::ios::binary);
  if (!in) {
    std::error_code error;
    bool exists = std::filesystem::exists(fsPath(path), error);
    return fail("open " + path + ": " + (exists ? "cannot be read" : "no such file"),
                exists ? ErrorKind::accessDenied : ErrorKind::notFound);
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

}  // namespace tarvo
