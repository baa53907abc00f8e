#include "installer/entry.hpp"
#include "platform/env.hpp"

int main(int argc, char** argv) {
  return tarvo::runMain(tarvo::platform::commandLineArguments(argc, argv));
}
