// The sandbox model server on 127.0.0.1:11434 for the life of one test binary,
// driven through its control surface.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "foundation/http_client.hpp"
#include "foundation/json_read.hpp"

namespace tarvo::testing {

class ModelServer {
 public:
  static ModelServer& instance() {
    static ModelServer server;
    return server;
  }
  bool ready() const { return started; }

  json::Json control(const std::string& path, const json::Json& body) {
    platform::HttpRequest request;
    request.method = "POST";
    request.url = "http://127.0.0.1:11434/_control" + path;
    request.headers = {{"Content-Type", "application/json"}};
    request.body = body.dump();
    return send(request);
  }
  json::Json get(const std::string& path) {
    platform::HttpRequest request;
    request.url = "http://127.0.0.1:11434" + path;
    return send(request);
  }

 private:
  json::Json send(const platform::HttpRequest& request) {
    std::string body;
    HttpClient client;
    client.timeout = std::chrono::seconds(10);
    auto response = httpSend(client, request, [&](std::string_view chunk) {
      body.append(chunk);
      return true;
    });
    if (!response) return nullptr;
    return json::parse(body).value_or(nullptr);
  }

  ModelServer() {
    work = std::filesystem::temp_directory_path() /
           ("tarvo-model-server-" + std::to_string(::getpid()));
    std::filesystem::create_directories(work);
    auto ports = work / "ports.json";
    std::string command = "python3 '" + std::string(TARVO_SOURCE_DIR) +
                          "/tools/sandbox/model_server.py' --port 11434 --ports-file '" +
                          ports.string() + "' >/dev/null 2>&1 & echo $! > '" +
                          (work / "pid").string() + "'";
    if (std::system(command.c_str()) != 0) return;
    for (int i = 0; i < 300 && !std::filesystem::exists(ports); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    started = std::filesystem::exists(ports);
  }
  ~ModelServer() {
    std::string command = "kill $(cat '" + (work / "pid").string() + "') 2>/dev/null";
    (void)std::system(command.c_str());
    std::error_code ignored;
    std::filesystem::remove_all(work, ignored);
  }

  std::filesystem::path work;
  bool started = false;
};

}  // namespace tarvo::testing
