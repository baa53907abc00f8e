/*
 * Parses absolute URLs into parts and resolves references against a base. parseUrl cuts the text
 * at the scheme and the authority and keeps path, query and fragment together in one string.
 * resolveUrl sends references that carry their own scheme or host back through parseUrl; the
 * others copy the base and replace only that string, with dot segments removed where the reference
 * gives a path.
 */
#include "foundation/url.hpp"

#include <cctype>
#include <vector>

#include "platform/text.hpp"

namespace tarvo {

namespace {

bool validScheme(std::string_view scheme) {
  if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0]))) return false;
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  return true;
}

// Splits "user@host:port" into host and port; nullopt when malformed.
bool splitAuthority(std::string_view authority, Url& url) {
  // User info is dropped up to the last @ and is not kept in the Url.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  // [::1]:8080 gives host ::1 and port 8080; the brackets keep the colons of the address apart
  // from the one before the port.
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    url.host = toLower(authority.substr(1, close - 1));
    authority.remove_prefix(close + 1);
    if (authority.empty()) return true;
    if (authority.front() != ':') return false;
    url.port = std::string(authority.substr(1));
  } else {
    // Without a colon, the position is npos and substr takes the whole authority.
    auto colon = authority.rfind(':');
    url.host = toLower(authority.substr(0, colon));
    if (colon != std::string_view::npos) url.port = std::string(authority.substr(colon + 1));
  }
  for (char c : url.port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Removes "." and ".." segments of an absolute path.
std::string removeDotSegments(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  std::vector<std::string_view> kept;
  while (true) {
    auto slash = path.find('/');
    std::string_view segment = path.substr(0, slash);
    bool last = slash == std::string_view::npos;
    if (segment == "." || segment == "..") {
      // A .. with nothing left to remove is ignored, so /../a becomes /a and the path cannot rise
      // above the root.
      if (segment == ".." && !kept.empty()) kept.pop_back();
      if (last) kept.emplace_back();  // "/a/.." keeps its trailing slash
    } else {
      kept.push_back(segment);
    }
    if (last) break;
    path.remove_prefix(slash + 1);
  }
  std::string out;
  for (std::string_view segment : kept) {
    out += '/';
    out += segment;
  }
  return out.empty() ? "/" : out;
}

std::string normalisePathAndQuery(std::string_view reference) {
  // Query and fragment are cut off first so that dots in them survive: /a/../b?x=/../y becomes
  // /b?x=/../y.
  auto queryAt = reference.find_first_of("?#");
  std::string path = removeDotSegments(reference.substr(0, queryAt));
  if (queryAt != std::string_view::npos) path += reference.substr(queryAt);
  return path;
}

}  // namespace

std::string Url::text() const {
  std::string out = scheme + "://";
  // A host holding colons gets its brackets back, or its last group would read as a port.
  out += host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (!port.empty()) out += ":" + port;
  out += path.empty() ? "/" : path;
  return out;
}

std::optional<Url> parseUrl(std::string_view text) {
  auto colon = text.find("://");
  if (colon == std::string_view::npos || !validScheme(text.substr(0, colon))) return std::nullopt;
  Url url;
  url.scheme = toLower(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 3);
  auto pathAt = rest.find_first_of("/?#");
  if (!splitAuthority(rest.substr(0, pathAt), url) || url.host.empty()) return std::nullopt;
  if (pathAt != std::string_view::npos) {
    std::string_view path = rest.substr(pathAt);
    url.path = path.front() == '/' ? std::string(path) : "/" + std::string(path);
  }
  for (char c : url.host) {
    if (static_cast<unsigned char>(c) <= ' ' || c == '/' || c == '\\') return std::nullopt;
  }
  return url;
}

std::optional<Url> resolveUrl(const Url& base, std::string_view reference) {
  reference = trimSpace(reference);
  // Counts as absolute only if a valid scheme stands before the first colon. mailto:x takes this
  // branch as well and yields nullopt, because parseUrl requires ://.
  if (auto colon = reference.find(':'); colon != std::string_view::npos &&
                                        validScheme(reference.substr(0, colon)) &&
                                        reference.find_first_of("/?#") > colon) {
    return parseUrl(reference);
  }
  if (reference.starts_with("//")) return parseUrl(base.scheme + ":" + std::string(reference));
  Url next = base;
  if (reference.empty()) return next;
  if (reference.starts_with('/')) {
    next.path = normalisePathAndQuery(reference);
  } else if (reference.starts_with('?')) {
    std::string_view basePath(base.path);
    // Replaces the base's query and fragment: ?p=2 on /a?x=1#y gives /a?p=2.
    next.path =
        std::string(basePath.substr(0, basePath.find_first_of("?#"))) + std::string(reference);
  } else if (reference.starts_with('#')) {
    std::string_view basePath(base.path);
    // A new fragment leaves the query alone: #z on /a?x=1 gives /a?x=1#z.
    next.path = std::string(basePath.substr(0, basePath.find('#'))) + std::string(reference);
  } else {
    std::string_view basePath(base.path);
    // The query goes first, or a slash in it would be taken for the end of the folder: c on
    // /a/b?q=/z must give /a/c.
    basePath = basePath.substr(0, basePath.find_first_of("?#"));
    auto slash = basePath.rfind('/');
    std::string directory =
        slash == std::string_view::npos ? "/" : std::string(basePath.substr(0, slash + 1));
    next.path = normalisePathAndQuery(directory + std::string(reference));
  }
  return next;
}

}  // namespace tarvo
