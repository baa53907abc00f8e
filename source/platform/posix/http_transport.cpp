#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "build_settings.hpp"
#include "platform/http_transport.hpp"

namespace tarvo::platform {

namespace {

using Clock = std::chrono::steady_clock;

constexpr long handshakeTimeoutSeconds = 10;
constexpr long idleConnectionsTotal = 16;
constexpr long idleConnectionSeconds = 30;

struct SharedPool {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  // Finished request handles, kept for the next request: a fresh handle costs
  // a wake-up socket pair and its set-up on every call, a large share of a
  // short exchange on a kept-alive connection.
  std::mutex idleLock;
  std::vector<CURL*> idle;
};

constexpr std::size_t idleHandlesKept = 8;

void lockShared(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<SharedPool*>(user)->locks[data].lock();
}

void unlockShared(CURL*, curl_lock_data data, void* user) {
  static_cast<SharedPool*>(user)->locks[data].unlock();
}

// One pool per process, created on first use and never torn down: tasks that
// are still running when the process ends must not find it destroyed.
SharedPool& sharedPool() {
  static SharedPool* pool = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    auto* created = new SharedPool;
    created->share = curl_share_init();
    curl_share_setopt(created->share, CURLSHOPT_LOCKFUNC, lockShared);
    curl_share_setopt(created->share, CURLSHOPT_UNLOCKFUNC, unlockShared);
    curl_share_setopt(created->share, CURLSHOPT_USERDATA, created);
    curl_share_setopt(created->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(created->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(created->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    return created;
  }();
  return *pool;
}

// Test builds trust one extra CA beside the system store.
CURLcode addTrustedCA(CURL*, void* sslContext, void*) {
  FILE* file = std::fopen(TARVO_TRUSTED_CA_FILE, "r");
  if (file == nullptr) return CURLE_OK;
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
  while (X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, cert);
    X509_free(cert);
  }
  std::fclose(file);
  return CURLE_OK;
}

struct Exchange {
  CURL* curl = nullptr;
  const BodySink* sink = nullptr;
  const ResponseStart* onStart = nullptr;
  std::optional<bool> deliverBody;  // decided at the first body byte
  HttpResponse response;
  bool sinkRefused = false;
  std::chrono::milliseconds stallTimeout{0};
  Clock::time_point lastByte = Clock::now();
  curl_off_t lastCount = 0;
  bool stalled = false;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  size_t bytes = size * count;
  if (!exchange->deliverBody) {
    long status = 0;
    curl_easy_getinfo(exchange->curl, CURLINFO_RESPONSE_CODE, &status);
    exchange->response.status = static_cast<int>(status);
    exchange->deliverBody = !isRedirectResponse(exchange->response) &&
                            (!*exchange->onStart || (*exchange->onStart)(exchange->response));
    if (!*exchange->deliverBody && !isRedirectResponse(exchange->response)) {
      exchange->sinkRefused = true;
      return 0;
    }
  }
  if (!*exchange->deliverBody) return bytes;
  if (!(*exchange->sink)(std::string_view(data, bytes))) {
    exchange->sinkRefused = true;
    return 0;
  }
  return bytes;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    exchange->response.headers.clear();  // a new response (after 100 Continue)
    // "HTTP/1.1 500 Internal Server Error": the reason follows the code.
    auto code = line.find(' ');
    auto reason = code == std::string_view::npos ? code : line.find(' ', code + 1);
    exchange->response.reason =
        reason == std::string_view::npos ? "" : std::string(line.substr(reason + 1));
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    exchange->response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * count;
}

int onProgress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
  auto* exchange = static_cast<Exchange*>(user);
  auto now = Clock::now();
  if (received != exchange->lastCount) {
    exchange->lastCount = received;
    exchange->lastByte = now;
    return 0;
  }
  if (exchange->stallTimeout.count() > 0 && now - exchange->lastByte >= exchange->stallTimeout) {
    exchange->stalled = true;
    return 1;
  }
  return 0;
}

CURL* takeHandle(SharedPool& pool) {
  {
    std::lock_guard lock(pool.idleLock);
    if (!pool.idle.empty()) {
      CURL* curl = pool.idle.back();
      pool.idle.pop_back();
      return curl;
    }
  }
  return curl_easy_init();
}

// Options never carry over from one request to the next.
void returnHandle(SharedPool& pool, CURL* curl) {
  curl_easy_reset(curl);
  std::lock_guard lock(pool.idleLock);
  if (pool.idle.size() < idleHandlesKept) {
    pool.idle.push_back(curl);
    return;
  }
  curl_easy_cleanup(curl);
}

}  // namespace

Result<HttpResponse> httpExchange(const HttpRequest& request, const BodySink& sink,
                                  const ResponseStart& onStart) {
  SharedPool& pool = sharedPool();
  CURL* curl = takeHandle(pool);
  if (curl == nullptr) return fail("cannot create an HTTP request");

  Exchange exchange;
  exchange.curl = curl;
  exchange.sink = &sink;
  exchange.onStart = &onStart;
  exchange.stallTimeout = request.stallTimeout;
  char errorText[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(curl, CURLOPT_SHARE, pool.share);
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, handshakeTimeoutSeconds);
  // Debian's libcurl adds /etc/ssl/certs as a CA folder by default, and with a
  // folder set libcurl never keeps a parsed trust store: every new TLS
  // connection parsed the whole system bundle again (about 10,000 small
  // allocations, 660 kB held for the life of the connection). The bundle file
  // alone holds the same certificates, and lets the handle keep one parsed
  // store for all its connections.
  curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(curl, CURLOPT_MAXCONNECTS, idleConnectionsTotal);
  curl_easy_setopt(curl, CURLOPT_MAXAGE_CONN, idleConnectionSeconds);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &exchange);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &exchange);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &exchange);
  if (request.timeout.count() > 0) {
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  }
  if (TARVO_TRUSTED_CA_FILE[0] != '\0') {
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, addTrustedCA);
  }

  if (request.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    if (request.method != "POST")
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers) {
    std::string line = name;
    line.append(": ").append(value);
    headers = curl_slist_append(headers, line.c_str());
  }
  // libcurl would otherwise send "Expect: 100-continue" on larger bodies and
  // wait for an answer that simple servers never give.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

  CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  returnHandle(pool, curl);
  curl_slist_free_all(headers);

  if (exchange.stalled) {
    return fail("transfer stalled: no data received for " +
                    std::to_string(request.stallTimeout.count() / 1000) + " s",
                ErrorKind::timeout);
  }
  exchange.response.status = static_cast<int>(status);
  if (exchange.sinkRefused) {
    exchange.response.bodyCut = true;
    return exchange.response;
  }
  if (code != CURLE_OK) {
    std::string text = errorText[0] != '\0' ? errorText : curl_easy_strerror(code);
    ErrorKind kind = code == CURLE_OPERATION_TIMEDOUT ? ErrorKind::timeout : ErrorKind::other;
    return fail(request.method + " " + request.url + ": " + text, kind, code);
  }
  // libcurl calls the body callback only for body bytes; an empty body still
  // has to be offered to the caller, as the WinHTTP transport does.
  if (!exchange.deliverBody && request.method != "HEAD" && !isRedirectResponse(exchange.response) &&
      onStart && !onStart(exchange.response)) {
    exchange.response.bodyCut = true;
  }
  return exchange.response;
}

}  // namespace tarvo::platform
