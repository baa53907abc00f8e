#include "inference/ollama_probe.hpp"

#include <chrono>

#include "platform/http_transport.hpp"

namespace tarvo {

namespace {
constexpr std::size_t probeReadCap = 1048576;
}

bool ollamaReady() {
  platform::HttpRequest request;
  request.url = "http://127.0.0.1:11434/api/tags";
  request.timeout = std::chrono::seconds(3);
  std::size_t received = 0;
  auto response = platform::httpExchange(request, [&](std::string_view chunk) {
    received += chunk.size();
    return received <= probeReadCap;
  });
  return response && response->status == 200;
}

}  // namespace tarvo
