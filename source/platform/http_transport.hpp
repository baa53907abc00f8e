// The process-wide HTTP transport: one connection pool, direct connections
// only (proxy settings of the environment are ignored), redirects never
// followed by the library itself so that our own code can apply its policies.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"

namespace tarvo::platform {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;
  std::chrono::milliseconds timeout{0};       // the whole exchange; 0 means none
  std::chrono::milliseconds stallTimeout{0};  // no body byte for this long ends it; 0 means none
};

struct HttpResponse {
  int status = 0;
  std::string reason;    // the reason phrase of the status line ("Internal Server Error")
  HttpHeaders headers;   // names as received
  bool bodyCut = false;  // the sink stopped the transfer before the body ended

  // First header of that name, compared regardless of letter case.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

// Receives the body in chunks as they arrive; returning false stops the
// transfer there (the response then says bodyCut).
using BodySink = std::function<bool(std::string_view chunk)>;

// Called once with the status and headers of every final answer to a request
// that has a body (not HEAD, not a redirect), before the first body byte and
// also when the body is empty; returning false skips the body (the response
// then says bodyCut).
using ResponseStart = std::function<bool(const HttpResponse& response)>;

// 301, 302, 303, 307 and 308: the statuses that send the client elsewhere.
// Every other status, 300 and 304 included, is a final answer with its body.
bool isRedirectStatus(int status);

// A redirect's body (a redirect status with a Location header) never reaches
// the sink: the caller follows the redirect and only the final body matters.
// The transports and the client that follows redirects use this one test, so
// that an answer the client returns as final always arrives with its body.
bool isRedirectResponse(const HttpResponse& response);

// One request on the shared pool. Transport failures (refused connection,
// TLS, time-out with kind timeout) are errors; any HTTP status is a response.
Result<HttpResponse> httpExchange(const HttpRequest& request, const BodySink& sink,
                                  const ResponseStart& onStart = {});

}  // namespace tarvo::platform
