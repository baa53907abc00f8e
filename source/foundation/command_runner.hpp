// Every Windows tool runs through here: a bare name found on the search path,
// a hidden window, combined output, and a hard deadline.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.hpp"

namespace tarvo {

using Args = std::vector<std::string>;
// A child's whole environment, name and value; nullopt passes ours on.
using Environment = std::optional<std::vector<std::pair<std::string, std::string>>>;

struct CommandResult {
  std::string output;
  std::optional<Error> error;  // none when the tool exited with 0
};

CommandResult runCmd(int seconds, const std::string& cmd, const Args& args,
                     const Environment& environment = std::nullopt);

// "<cmd> failed: <trimmed output, or the error text when there was none>".
Status mustCmd(int seconds, const std::string& cmd, const Args& args,
               const Environment& environment = std::nullopt);

// Up to `attempts` tries of mustCmd, 500 ms apart; the last error when all fail.
Status mustCmdRetry(int attempts, int seconds, const std::string& cmd, const Args& args);

bool existsService(const std::string& name);
bool serviceIsRunning(const std::string& name);
bool serviceIsStopped(const std::string& name);

}  // namespace tarvo
