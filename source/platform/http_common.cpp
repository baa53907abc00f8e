#include <algorithm>
#include <cctype>

#include "platform/http_transport.hpp"
#include "platform/text.hpp"

namespace tarvo::platform {

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalFold(key, name)) return value;
  }
  return std::nullopt;
}

bool isRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool isRedirectResponse(const HttpResponse& response) {
  return isRedirectStatus(response.status) && response.header("Location").has_value();
}

}  // namespace tarvo::platform
