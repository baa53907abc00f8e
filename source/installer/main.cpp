#include "installer/entry.hpp"
#include "platform/env.hpp"

int main(int argc, char** argv) {
  // Before anything can load a DLL: the installer starts from Downloads and
  // relaunches itself elevated.
  tarvo::platform::hardenDllSearch();
  // Before anyone else can: what the elevated installer copies into Program
  // Files and starts its window from is this very file, not whatever an
  // unelevated program puts at its path in Downloads later.
  tarvo::platform::pinExecutableImage();
  return tarvo::runMain(tarvo::platform::commandLineArguments(argc, argv));
}
