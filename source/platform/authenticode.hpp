// Whether a downloaded program carries a valid publisher signature before the
// service (LocalSystem) runs it.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace tarvo::platform {

// Windows: the file's Authenticode signature verifies to a trusted root and
// its signing certificate's subject names `publisher` (compared without
// regard to case). Other systems have no such signatures and accept the file.
Status checkPublisherSignature(const std::string& path, std::string_view publisher);

}  // namespace tarvo::platform
