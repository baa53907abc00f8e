// The sandbox HTTPS/HTTP test server, started once per test binary. Its CA is
// the one the test build trusts (TARVO_TRUSTED_CA_FILE). A test may start a
// server of its own with another CA folder, which nothing trusts.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "build_settings.hpp"

namespace tarvo::testing {

class TestServer {
 public:
  static TestServer& instance() {
    static TestServer server(std::filesystem::path(TARVO_TRUSTED_CA_FILE).parent_path());
    return server;
  }

  // A server whose CA is made in (or read from) `certs`.
  explicit TestServer(const std::filesystem::path& certs) { start(certs); }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::string https(const std::string& path) const {
    return "https://localhost:" + std::to_string(httpsPort) + path;
  }
  std::string httpsIp(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(httpsPort) + path;
  }
  std::string http(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(httpPort) + path;
  }
  bool ready() const { return httpsPort != 0; }
  // Files put here are served under /files/NAME.
  std::filesystem::path filesDir() const { return work / "files"; }

  int httpsPort = 0;
  int httpPort = 0;

  ~TestServer() {
    if (work.empty()) return;
    std::string command = "kill $(cat '" + (work / "pid").string() + "') 2>/dev/null";
    (void)std::system(command.c_str());
    std::error_code ignored;
    std::filesystem::remove_all(work, ignored);
  }

 private:
  void start(const std::filesystem::path& certs) {
    if (certs.empty()) return;
    static int serial = 0;
    work = std::filesystem::temp_directory_path() /
           ("tarvo-test-server-" + std::to_string(::getpid()) + "-" + std::to_string(serial++));
    std::filesystem::create_directories(work / "files");
    auto ports = work / "ports.json";
    std::string command =
        "python3 '" + std::string(TARVO_SOURCE_DIR) + "/tools/sandbox/https_server.py' --certs '" +
        certs.string() + "' --root '" + (work / "files").string() + "' --ports-file '" +
        ports.string() + "' >/dev/null 2>&1 & echo $! > '" + (work / "pid").string() + "'";
    if (std::system(command.c_str()) != 0) return;
    for (int i = 0; i < 300 && !std::filesystem::exists(ports); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::ifstream in(ports);
    std::stringstream text;
    text << in.rdbuf();
    auto document = nlohmann::json::parse(text.str(), nullptr, false);
    if (document.is_discarded()) return;
    httpsPort = document.value("https_port", 0);
    httpPort = document.value("http_port", 0);
  }

  std::filesystem::path work;
};

}  // namespace tarvo::testing
