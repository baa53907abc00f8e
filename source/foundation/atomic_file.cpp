#include "foundation/atomic_file.hpp"

#include "platform/file.hpp"

namespace tarvo {

Status moveFileAtomic(const std::string& source, const std::string& destination, bool replace) {
  return platform::moveFile(source, destination, replace);
}

Status writeFileAtomic(const std::string& target, std::string_view scratchSuffix,
                       std::string_view content) {
  std::string scratch = target + std::string(scratchSuffix);
  if (auto written = platform::writeWhole(scratch, content); !written) return written;
  return moveFileAtomic(scratch, target, true);
}

}  // namespace tarvo
