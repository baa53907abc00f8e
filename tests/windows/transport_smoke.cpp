// Exercises the Windows HTTP transport under Wine: downloads a URL with the
// staged download and prints the size and SHA-256 of the result, or the error.
#include <cstdio>
#include <string>

#include "foundation/digest.hpp"
#include "foundation/download.hpp"
#include "platform/env.hpp"

int main(int argc, char** argv) {
  auto args = tarvo::platform::commandLineArguments(argc, argv);
  if (args.size() < 3) {
    std::fprintf(stderr, "usage: transport-smoke URL DESTINATION MIN_BYTES\n");
    return 2;
  }
  tarvo::HttpClient client;  // plain loopback: no download host policy
  client.timeout = std::chrono::seconds(60);
  auto result = tarvo::downloadFileVerified(client, args[0], args[1], std::stoll(args[2]));
  if (!result) {
    std::printf("error: %s\n", result.error().text.c_str());
    return 1;
  }
  auto digest = tarvo::sha256FileHex(args[1]);
  std::printf("ok %s\n", digest ? digest->c_str() : "?");
  return 0;
}
