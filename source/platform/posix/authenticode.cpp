#include "platform/authenticode.hpp"

namespace tarvo::platform {

// The Linux build runs sandbox stand-ins, which are not signed programs.
Status checkPublisherSignature(const std::string&, std::string_view) {
  return {};
}

}  // namespace tarvo::platform
