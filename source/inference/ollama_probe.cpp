#include "inference/ollama_probe.hpp"

#include <chrono>

#include "foundation/http_client.hpp"

namespace tarvo {

namespace {
constexpr std::size_t probeReadCap = 1048576;
}

bool ollamaReady() {
  HttpClient client;
  client.timeout = std::chrono::seconds(3);
  platform::HttpRequest request;
  request.url = "http://127.0.0.1:11434/api/tags";
  std::size_t received = 0;
  auto response = httpSend(client, request, [&](std::string_view chunk) {
    received += chunk.size();
    return received <= probeReadCap;
  });
  return response && response->status == 200;
}

}  // namespace tarvo
