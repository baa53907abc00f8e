// A small ZIP writer on zlib's raw deflate, for reports of a few megabytes:
// every entry is held in memory and the whole archive is written at once,
// private from its first byte.
#pragma once

#include <string>
#include <vector>

#include "platform/error.hpp"

namespace tarvo {

struct ZipWriterEntry {
  std::string name;  // forward slashes, no leading slash
  std::string data;
};

// The archive's bytes: each entry deflated (stored where deflate would not
// make it smaller), a central directory, no ZIP64 (each entry and the whole
// archive stay below 4 GiB, which the caller's bounds keep).
Result<std::string> zipArchiveBytes(const std::vector<ZipWriterEntry>& entries);

}  // namespace tarvo
