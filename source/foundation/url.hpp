// Just enough URL handling for following redirects: split an absolute URL
// into its parts and resolve a Location reference against the current URL.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarvo {

struct Url {
  std::string scheme;  // lower case
  std::string host;    // lower case, without brackets or port
  std::string port;    // as written, empty when absent
  std::string path;    // path, query and fragment as written; begins with '/' or is empty

  [[nodiscard]] std::string text() const;
};

std::optional<Url> parseUrl(std::string_view text);

// Resolves a reference (absolute, scheme-relative, absolute-path or
// relative-path) against a base URL.
std::optional<Url> resolveUrl(const Url& base, std::string_view reference);

}  // namespace tarvo
