#include "coordinator/cloud_request.hpp"

#include "build_settings.hpp"
#include "foundation/http_client.hpp"

namespace tarvo {

namespace {

// The redirect's status is kept as the code: the server did answer.
Error redirectRefused(const std::string& url, int status) {
  return Error{"POST " + url + ": redirect not allowed", ErrorKind::accessDenied, status, nullptr};
}

}  // namespace

std::string cloudOrigin() {
  return TARVO_CLOUD_ORIGIN;
}

Result<CloudResponse> cloudRequest(const std::string& path, const std::string& token,
                                   const std::optional<json::Json>& payload,
                                   std::chrono::milliseconds timeout) {
  return cloudRequestTo(cloudOrigin(), path, token, payload, timeout);
}

Result<CloudResponse> cloudRequestTo(const std::string& origin, const std::string& path,
                                     const std::string& token,
                                     const std::optional<json::Json>& payload,
                                     std::chrono::milliseconds timeout) {
  platform::HttpRequest request;
  request.method = "POST";
  request.url = origin + path;
  if (payload) {
    try {
      // nlohmann::json keeps object keys in a std::map, so they come out in
      // ascending byte order.
      request.body = payload->dump();
    } catch (const json::Json::exception& error) {
      return fail(std::string("encoding the request: ") + error.what(), ErrorKind::invalidData);
    }
  }
  request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  if (!token.empty()) request.headers.emplace_back("Authorization", "Bearer " + token);

  auto answer = httpSendText(clientWithoutRedirects(timeout), request, cloudResponseCap);
  if (!answer) return fail(answer.error());
  // A redirect without a Location is still a redirect, and still refused.
  if (isRedirectStatus(answer->status)) return fail(redirectRefused(request.url, answer->status));
  return answer;
}

bool cloudAnswered(const Result<CloudResponse>& outcome) {
  return outcome || (is(outcome.error(), ErrorKind::accessDenied) &&
                     isRedirectStatus(static_cast<int>(outcome.error().code)));
}

bool cloudResponseOK(std::string_view body) {
  auto document = json::parse(body);
  if (!document || !document->is_object()) return false;
  const json::Json* ok = json::member(*document, "ok");
  return ok != nullptr && ok->is_boolean() && ok->get<bool>();
}

}  // namespace tarvo
