// Runs the shared transport table against the WinHTTP transport under Wine.
// Prints one line per case, "ok NAME" or "FAIL NAME: got X, expected Y", and
// exits with 1 when any case failed.
//
//   transport-smoke ORIGIN SCRATCH_FOLDER   the table against ORIGIN
//   transport-smoke --get URL               one GET: what the caller saw
#include <cstdio>
#include <string>

#include "platform/env.hpp"
#include "transport_cases.hpp"

int main(int argc, char** argv) {
  tarvo::platform::hardenDllSearch();
  // Unbuffered, so the lines printed before a crash still reach the report.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  auto args = tarvo::platform::commandLineArguments(argc, argv);
  if (args.size() == 2 && args[0] == "--get") {
    const tarvo::transport_cases::Case get{"get", "", tarvo::transport_cases::Mode::exchange};
    std::printf("%s\n", tarvo::transport_cases::run(get, args[1], ".").c_str());
    return 0;
  }
  if (args.size() < 2) {
    std::fprintf(stderr, "usage: transport-smoke ORIGIN SCRATCH_FOLDER\n");
    return 2;
  }
  const std::string& origin = args[0];
  int failed = 0;
  for (const auto& c : tarvo::transport_cases::cases) {
    std::string got = tarvo::transport_cases::run(c, origin, args[1]);
    std::string expected = tarvo::transport_cases::expectedFor(c, origin);
    if (got == expected) {
      std::printf("ok %s\n", c.name);
    } else {
      ++failed;
      std::printf("FAIL %s: got \"%s\", expected \"%s\"\n", c.name, got.c_str(), expected.c_str());
    }
  }
  return failed == 0 ? 0 : 1;
}
