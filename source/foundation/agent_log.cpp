#include "foundation/agent_log.hpp"

#include <cstdio>
#include <map>
#include <mutex>
#include <system_error>

#include "foundation/files.hpp"
#include "foundation/paths.hpp"
#include "foundation/time_format.hpp"
#include "platform/file.hpp"
#include "platform/text.hpp"

namespace tarvo {

void appendLogOnChange(const std::string& topic, const std::string& line) {
  static std::mutex lock;
  static std::map<std::string, std::string> told;
  std::lock_guard held(lock);
  if (line.empty()) {
    told.erase(topic);
    return;
  }
  auto [at, added] = told.try_emplace(topic, line);
  if (!added && at->second == line) return;
  at->second = line;
  appendLog(line);
}

void appendLog(std::string_view text) {
  const std::string path = agentLogPath();
  std::error_code error;
  auto size = std::filesystem::file_size(fsPath(path), error);
  if (!error && size > agentLogRotateBytes) {
    const std::string old = agentLogOldPath();
    std::filesystem::remove(fsPath(old), error);
    std::filesystem::rename(fsPath(path), fsPath(old), error);
  }
  std::string line = rfc3339(std::chrono::system_clock::now());
  line += ' ';
  // Texts from outside (coordinator answers, tool output) reach the log:
  // escaping their control characters keeps one call to one line.
  line += escapeControl(text);
  line += '\n';
  platform::appendOnce(path, line);
}

Hook<void(const std::string& message)> progressPublisher;

void emitProgress(const std::string& message) {
  std::string console = "\n[Tarvo] " + message + "\n";
  std::fwrite(console.data(), 1, console.size(), stdout);
  std::fflush(stdout);
  appendLog(message);
  if (progressPublisher.bound()) progressPublisher(message);
}

}  // namespace tarvo
