// Errors travel as values. An Error carries its full English text and, when it
// wraps a cause, keeps that cause reachable so callers can ask what went wrong
// underneath (a time-out, a missing file) without parsing text.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace tarvo {

enum class ErrorKind {
  other,
  notFound,
  accessDenied,
  timeout,
  alreadyExists,
  exitStatus,  // a child process ended with a non-zero exit code
  invalidData,
};

struct Error {
  std::string text;  // the whole message, causes included
  ErrorKind kind = ErrorKind::other;
  long code = 0;  // operating-system error code or exit status when known
  std::shared_ptr<const Error> cause;

  [[nodiscard]] const std::string& message() const { return text; }
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text, ErrorKind kind = ErrorKind::other,
                                   long code = 0) {
  return std::unexpected(Error{std::move(text), kind, code, nullptr});
}

inline std::unexpected<Error> fail(Error error) {
  return std::unexpected(std::move(error));
}

// "step: cause", with the cause kept inspectable and its kind inherited so that
// is(err, timeout) still holds after wrapping.
Error wrap(const Error& cause, std::string_view step);

// True when the error or any error it wraps has this kind.
bool is(const Error& error, ErrorKind kind);

}  // namespace tarvo
