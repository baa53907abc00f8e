// The one way the node calls its coordinator: an HTTPS POST of a JSON object
// to the origin fixed at build time, never following a redirect.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/http_client.hpp"
#include "foundation/json_read.hpp"
#include "platform/error.hpp"

namespace tarvo {

// The coordinator origin: https, a host, no trailing slash.
std::string cloudOrigin();

inline constexpr std::size_t cloudResponseCap = 65536;

// The body holds at most cloudResponseCap bytes; the rest is never read.
using CloudResponse = HttpTextResponse;

// POSTs the payload (compact JSON, keys in ascending byte order; none: no
// body) with the bearer token when it is not empty. Any status is an answer;
// transport failures and redirects ("redirect not allowed") are errors.
Result<CloudResponse> cloudRequest(const std::string& path, const std::string& token,
                                   const std::optional<json::Json>& payload,
                                   std::chrono::milliseconds timeout);

// The same against another origin; tests aim it at a local server.
Result<CloudResponse> cloudRequestTo(const std::string& origin, const std::string& path,
                                     const std::string& token,
                                     const std::optional<json::Json>& payload,
                                     std::chrono::milliseconds timeout);

// Whether the server answered at all: any status, a refused redirect
// included. A failure to connect or send, or a time-out, is no answer.
bool cloudAnswered(const Result<CloudResponse>& outcome);

// The body is a JSON object whose "ok" is true.
bool cloudResponseOK(std::string_view body);

}  // namespace tarvo
