#include "platform/held_files.hpp"

#include <cerrno>

namespace tarvo::platform {

bool refusedAsHeld(const Error& error) {
  return error.code == EBUSY;
}

std::vector<std::string> programsHolding(const std::string&) {
  return {};
}

Status moveAtRestart(const std::string& source, const std::string&) {
  return fail("moving " + source + " at the next start is not supported here");
}

Status cancelMoveAtRestart(const std::string&) {
  return {};
}

}  // namespace tarvo::platform
