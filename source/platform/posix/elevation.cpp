#include <unistd.h>

#include <chrono>

#include "platform/elevation.hpp"
#include "platform/process.hpp"

namespace tarvo::platform {

bool isUserAnAdmin() {
  return ::geteuid() == 0;
}

Status shellExecuteRunas(const std::string& file, const std::string& parameters) {
  if (!findExecutable("sudo")) return fail("sudo is not available", ErrorKind::accessDenied);
  // "sudo -n" never prompts: without a cached grant it refuses at once, the
  // stand-in for a declined consent prompt.
  auto probe = runCaptured({"sudo", {"-n", "true"}, std::chrono::seconds(10), std::nullopt});
  if (!probe || probe->exitCode != 0) {
    return fail("sudo refused a non-interactive elevation", ErrorKind::accessDenied);
  }
  pid_t child = ::fork();
  if (child < 0) return fail("fork failed", ErrorKind::other);
  if (child == 0) {
    ::setsid();
    ::execlp("sudo", "sudo", "-n", file.c_str(), parameters.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return {};
}

}  // namespace tarvo::platform
