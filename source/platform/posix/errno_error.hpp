#pragma once

#include <cerrno>
#include <cstring>

#include "platform/error.hpp"

namespace tarvo::platform {

inline Error errnoErrorValue(int code) {
  ErrorKind kind = ErrorKind::other;
  switch (code) {
    case ENOENT:
      kind = ErrorKind::notFound;
      break;
    case EACCES:
    case EPERM:
      kind = ErrorKind::accessDenied;
      break;
    case EEXIST:
      kind = ErrorKind::alreadyExists;
      break;
    case ETIMEDOUT:
      kind = ErrorKind::timeout;
      break;
    default:
      break;
  }
  return Error{std::strerror(code), kind, code, nullptr};
}

inline std::unexpected<Error> errnoError(int code) {
  return std::unexpected(errnoErrorValue(code));
}

}  // namespace tarvo::platform
