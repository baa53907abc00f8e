#include "foundation/command_runner.hpp"

#include <chrono>
#include <thread>

#include "platform/process.hpp"
#include "platform/text.hpp"

namespace tarvo {

namespace {

constexpr int serviceQuerySeconds = 6;
constexpr auto retryPause = std::chrono::milliseconds(500);

CommandResult queryService(const std::string& name) {
  return runCmd(serviceQuerySeconds, "sc.exe", {"query", name});
}

}  // namespace

CommandResult runCmd(int seconds, const std::string& cmd, const Args& args,
                     const Environment& environment) {
  auto outcome = platform::runCaptured({cmd, args, std::chrono::seconds(seconds), environment});
  if (!outcome) return {"", outcome.error()};
  if (outcome->timedOut) {
    return {"", Error{"command timeout: " + cmd, ErrorKind::timeout, 0, nullptr}};
  }
  CommandResult result{std::move(outcome->output), std::nullopt};
  if (outcome->exitCode != 0) {
    result.error = Error{"exit status " + std::to_string(outcome->exitCode), ErrorKind::exitStatus,
                         outcome->exitCode, nullptr};
  }
  return result;
}

Status mustCmd(int seconds, const std::string& cmd, const Args& args,
               const Environment& environment) {
  CommandResult result = runCmd(seconds, cmd, args, environment);
  if (!result.error) return {};
  std::string detail(trimSpace(result.output));
  if (detail.empty()) detail = result.error->text;
  Error error = wrap(*result.error, cmd + " failed");
  error.text = cmd + " failed: " + detail;
  return fail(std::move(error));
}

Status mustCmdRetry(int attempts, int seconds, const std::string& cmd, const Args& args) {
  Status last = fail("no attempt made: " + cmd);
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    last = mustCmd(seconds, cmd, args);
    if (last) return last;
    if (attempt < attempts) std::this_thread::sleep_for(retryPause);
  }
  return last;
}

bool existsService(const std::string& name) {
  return !queryService(name).error;
}

bool serviceIsRunning(const std::string& name) {
  CommandResult result = queryService(name);
  return !result.error && toUpper(result.output).find("RUNNING") != std::string::npos;
}

bool serviceIsStopped(const std::string& name) {
  CommandResult result = queryService(name);
  return !result.error && toUpper(result.output).find("STOPPED") != std::string::npos;
}

}  // namespace tarvo
