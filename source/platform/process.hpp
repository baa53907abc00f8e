// Child processes: started with a hidden window, output captured, bounded by a deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/error.hpp"

namespace tarvo::platform {

struct ProcessRun {
  std::string program;  // bare name looked up on PATH, or a path
  std::vector<std::string> args;
  std::chrono::milliseconds deadline{0};
};

struct ProcessOutcome {
  std::string output;  // standard output and standard error, combined
  int exitCode = 0;
  bool timedOut = false;  // the deadline passed and the process tree was killed
};

// Runs the program to completion or to its deadline. An error means the
// program could not be started (kind notFound when it is not on PATH).
Result<ProcessOutcome> runCaptured(const ProcessRun& run);

// Starts the program hidden, with no standard input or output, and returns
// without waiting for it (it is reaped in the background).
Status startDetached(const ProcessRun& run);

// Hands a URL to the user's default browser. Windows: rundll32.exe with
// "url.dll,FileProtocolHandler"; elsewhere xdg-open from PATH.
Status openInBrowser(const std::string& url);

// A long-running program started in the background, outliving its starter.
struct ChildProcess {
  std::intptr_t handle = 0;  // a process id or a process HANDLE
};

// Starts the program (a path) hidden, with no standard input or output, in a
// session of its own, and the environment of this process with the given
// variables added last (so that they replace inherited ones of the name).
Result<ChildProcess> startBackground(const std::string& program,
                                     const std::vector<std::string>& args,
                                     const std::vector<std::pair<std::string, std::string>>& env);

// Waits for the program to end: success for exit status 0, an error for any
// other status or an abnormal end.
Status waitChild(ChildProcess child);

// Looks a program up on the search path (never the current folder).
std::optional<std::string> findExecutable(const std::string& name);

}  // namespace tarvo::platform
