// The one way a finished file takes the place of another.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace tarvo {

// MoveFileExW with write-through (and replace-existing when asked).
Status moveCloudFile(const std::string& source, const std::string& destination, bool replace);

Status replaceFileAtomic(const std::string& source, const std::string& destination);

// The atomic write recipe: the whole content into the scratch file beside the
// target (target + scratchSuffix), then replaceFileAtomic. A failed write
// leaves the target untouched.
Status writeFileAtomic(const std::string& target, std::string_view scratchSuffix,
                       std::string_view content);

}  // namespace tarvo
