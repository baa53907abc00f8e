#include "platform/error.hpp"

namespace tarvo {

Error wrap(const Error& cause, std::string_view step) {
  Error outer;
  outer.text = std::string(step) + ": " + cause.text;
  outer.kind = cause.kind;
  outer.code = cause.code;
  outer.cause = std::make_shared<const Error>(cause);
  return outer;
}

bool is(const Error& error, ErrorKind kind) {
  for (const Error* e = &error; e != nullptr; e = e->cause.get()) {
    if (e->kind == kind) return true;
  }
  return false;
}

}  // namespace tarvo
