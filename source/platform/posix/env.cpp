#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

extern char** environ;

#include "platform/env.hpp"

namespace tarvo::platform {

std::optional<std::string> lookupEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string windowsFolderVariable(const std::string& name) {
  if (auto value = lookupEnv(name)) return *value;
  if (name == "ProgramData") return "/var/lib";
  if (name == "ProgramFiles") return "/opt";
  if (name == "SystemRoot") return "/";
  if (name == "USERPROFILE") return lookupEnv("HOME").value_or("");
  if (name == "COMPUTERNAME") {
    char host[HOST_NAME_MAX + 1] = {};
    if (gethostname(host, sizeof host - 1) == 0) return host;
  }
  return "";
}

Result<std::string> executablePath() {
  std::string buffer(PATH_MAX, '\0');
  ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (length < 0) return fail("cannot determine the executable path", ErrorKind::notFound);
  buffer.resize(static_cast<std::size_t>(length));
  return buffer;
}

std::vector<std::pair<std::string, std::string>> currentEnvironment() {
  std::vector<std::pair<std::string, std::string>> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    auto equals = text.find('=');
    if (equals == std::string_view::npos || equals == 0) continue;
    entries.emplace_back(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  return entries;
}

void pinExecutableImage() {}

Result<std::string> readExecutableImage() {
  std::ifstream in("/proc/self/exe", std::ios::binary);
  if (!in) return fail("cannot read the running executable", ErrorKind::accessDenied);
  // In large blocks: the executable is tens of megabytes.
  std::string bytes;
  std::string block(1 << 20, '\0');
  while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
    bytes.append(block.data(), static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) return fail("cannot read the running executable", ErrorKind::other);
  return bytes;
}

int logicalCpuCount() {
  long count = sysconf(_SC_NPROCESSORS_ONLN);
  if (count > 0) return static_cast<int>(count);
  return static_cast<int>(std::max(1U, std::thread::hardware_concurrency()));
}

void hardenDllSearch() {}

void initConsole() {}

bool standardInputIsTerminal() {
  return ::isatty(STDIN_FILENO) != 0;
}

}  // namespace tarvo::platform

namespace tarvo::platform {

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

}  // namespace tarvo::platform
