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

// A result that cannot be dropped without a word: ignoring one is a compile
// error (-Werror=unused-result), so a failed save or write is never lost by
// accident. Where the outcome truly does not matter, say so with (void).
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(const std::expected<T, Error>& other) : std::expected<T, Error>(other) {}
  Result(std::expected<T, Error>&& other) : std::expected<T, Error>(std::move(other)) {}
};
using Status = Result<void>;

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
