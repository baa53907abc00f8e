// Stands in, inside a Wine test prefix, for the parts of Windows tools that
// Wine lacks, and forwards everything else to Wine's own tool. It acts by the
// name it is started under:
//
//   sc.exe       "sidtype", "failureflag" and "config NAME obj= ..." answer
//                as Windows does (Wine's sc.exe refuses them); every other
//                verb runs Wine's own sc.exe, kept beside it as wine-sc.exe.
//   takeown.exe  answers as Windows does (Wine has no takeown.exe).
//
// Every call is appended, one line of tab-separated arguments, to
// C:\tarvo-tool-calls.txt, so that a test can check the argument lists that
// reached the tools.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/env.hpp"
#include "platform/file.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void record(const std::string& tool, const std::vector<std::string>& args) {
  std::string line = tool;
  for (const auto& arg : args) line += "\t" + arg;
  (void)tarvo::platform::appendOnce("C:\\tarvo-tool-calls.txt", line + "\r\n");
}

int forward(const std::string& program, const std::vector<std::string>& args) {
  auto ran = tarvo::platform::runCaptured({program, args, 60s});
  if (!ran) {
    std::fprintf(stderr, "%s\n", ran.error().text.c_str());
    return 1;
  }
  std::fwrite(ran->output.data(), 1, ran->output.size(), stdout);
  return ran->timedOut ? 1460 : ran->exitCode;
}

}  // namespace

int main(int argc, char** argv) {
  tarvo::platform::hardenDllSearch();
  auto self = tarvo::platform::executablePath();
  if (!self) return 1;
  fs::path path(*self);
  std::string tool = tarvo::toLower(path.filename().string());
  auto args = tarvo::platform::commandLineArguments(argc, argv);
  record(tool, args);

  if (tool == "takeown.exe") {
    std::string target = args.size() > 1 ? args[1] : "";
    std::printf(
        "\r\nSUCCESS: The file (or folder): \"%s\" now owned by the administrators "
        "group.\r\n",
        target.c_str());
    return 0;
  }
  if (tool == "sc.exe") {
    std::string verb = args.empty() ? "" : tarvo::toLower(args[0]);
    bool account = verb == "config" && args.size() >= 4 && tarvo::equalFold(args[2], "obj=");
    if (verb == "sidtype" || verb == "failureflag" || account) {
      std::printf("[SC] %s SUCCESS\r\n", account ? "ChangeServiceConfig" : "ChangeServiceConfig2");
      return 0;
    }
    return forward((path.parent_path() / "wine-sc.exe").string(), args);
  }
  std::fprintf(stderr, "tool-double: unknown tool %s\n", tool.c_str());
  return 1;
}
