// One table of HTTP exchanges against the sandbox test server
// (tools/sandbox/https_server.py), run by the Linux unit tests with libcurl
// and by the Wine smoke test with WinHTTP: both transports must give every
// case the same outcome.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "foundation/digest.hpp"
#include "foundation/download.hpp"
#include "foundation/http_client.hpp"

namespace tarvo::transport_cases {

enum class Redirects { follow, forbid };

enum class Mode {
  download,  // downloadFileVerified: "ok BYTES" when the file holds the server's pattern
  exchange,  // httpSend: what the caller saw of the answer
};

struct Case {
  const char* name;
  const char* path;
  Mode mode;
  Redirects redirects = Redirects::follow;
  std::int64_t minBytes = 0;  // download: the size floor
  std::size_t cap = 0;        // exchange: the sink stops after this many bytes; 0: never
  const char* expected = "";  // "{origin}" stands for the server's origin
};

inline const Case cases[] = {
    {"redirect followed", "/redirect/2?to=/bytes/3145733", Mode::download, Redirects::follow,
     3145733, 0, "ok 3145733"},
    {"redirect refused when the client forbids redirects", "/redirect/1?to=/bytes/16",
     Mode::download, Redirects::forbid, 0, 0,
     "error: GET {origin}/bytes/16: redirects are not allowed"},
    {"307 redirect followed", "/redirect/1?code=307&to=/bytes/16", Mode::exchange,
     Redirects::follow, 0, 0, "200 started 16 bytes"},
    {"300 is an answer with its body", "/redirect/1?code=300", Mode::exchange, Redirects::follow, 0,
     0, "300 started 9 bytes"},
    {"404", "/status/404", Mode::download, Redirects::follow, 0, 0,
     "error: HTTP 404 fetching {origin}/status/404"},
    {"empty 200 download", "/bytes/0", Mode::download, Redirects::follow, 0, 0, "ok 0"},
    {"empty 200 exchange", "/bytes/0", Mode::exchange, Redirects::follow, 0, 0,
     "200 started 0 bytes"},
    {"size floor met exactly", "/bytes/100", Mode::download, Redirects::follow, 100, 0, "ok 100"},
    {"size floor one byte short", "/bytes/99", Mode::download, Redirects::follow, 100, 0,
     "error: downloaded file too small (99 bytes)"},
    {"body cap", "/bytes/300000", Mode::exchange, Redirects::follow, 0, 1000,
     "200 started 1000 bytes cut"},
};

// The server's body pattern: byte i is i % 251.
inline std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
  return bytes;
}

inline std::string expectedFor(const Case& c, const std::string& origin) {
  std::string text = c.expected;
  for (auto at = text.find("{origin}"); at != std::string::npos; at = text.find("{origin}")) {
    text.replace(at, 8, origin);
  }
  return text;
}

inline HttpClient clientFor(const Case& c) {
  HttpClient client;
  client.timeout = std::chrono::seconds(60);
  if (c.redirects == Redirects::forbid) {
    client.checkRedirect = [](const Url&, std::size_t) -> std::optional<Error> {
      return Error{"redirects are not allowed", ErrorKind::accessDenied, 0, nullptr};
    };
  }
  return client;
}

inline std::string runDownload(const Case& c, const std::string& url,
                               const std::filesystem::path& scratch) {
  const std::filesystem::path destination = scratch / "transport-case.bin";
  std::error_code ignored;
  std::filesystem::remove(destination, ignored);
  auto result = downloadFileVerified(clientFor(c), url, destination.string(), c.minBytes);
  if (!result) return "error: " + result.error().text;
  auto size = std::filesystem::file_size(destination, ignored);
  auto digest = sha256FileHex(destination.string());
  if (!digest || *digest != sha256Hex(pattern(size))) return "corrupt " + std::to_string(size);
  return "ok " + std::to_string(size);
}

inline std::string runExchange(const Case& c, const std::string& url) {
  platform::HttpRequest request;
  request.url = url;
  bool started = false;
  std::size_t received = 0;
  auto response = httpSend(
      clientFor(c), request,
      [&](std::string_view chunk) {
        std::size_t room = c.cap == 0 ? chunk.size() : c.cap - received;
        received += std::min(room, chunk.size());
        return chunk.size() <= room;
      },
      [&](const platform::HttpResponse&) {
        started = true;
        return true;
      });
  if (!response) return "error: " + response.error().text;
  std::string text = std::to_string(response->status);
  if (started) text += " started";
  text.append(" ").append(std::to_string(received)).append(" bytes");
  if (response->bodyCut) text += " cut";
  return text;
}

// The outcome of one case against the server at `origin` ("http://host:port").
inline std::string run(const Case& c, const std::string& origin,
                       const std::filesystem::path& scratch) {
  const std::string url = origin + c.path;
  return c.mode == Mode::download ? runDownload(c, url, scratch) : runExchange(c, url);
}

}  // namespace tarvo::transport_cases
