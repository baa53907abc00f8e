#include "installer/entry.hpp"
#include "platform/env.hpp"

int main(int argc, char** argv) {
  // Before anything can load a DLL: the installer starts from Downloads and
  // relaunches itself elevated.
  tarvo::platform::hardenDllSearch();
  return tarvo::runMain(tarvo::platform::commandLineArguments(argc, argv));
}
