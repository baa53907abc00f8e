// A ZIP reader of our own on zlib's raw inflate, shared by both builds.
// The central directory is the source of truth; every extracted entry is
// checked against its stored size and CRC-32; ZIP64 sizes and offsets are
// understood. Damaged archives end in an error, never a crash or a hang.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace tarvo {

struct ZipEntry {
  std::string name;  // as stored
  std::uint16_t versionMadeBy = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;  // 0 stored, 8 deflated
  std::uint32_t crc32 = 0;
  std::uint64_t compressedSize = 0;
  std::uint64_t uncompressedSize = 0;
  std::uint64_t localHeaderOffset = 0;
  std::uint32_t externalAttributes = 0;
  std::uint64_t dataLimit = 0;  // where the next entry's local header (or the directory) begins

  [[nodiscard]] bool isDirectory() const;
  // A Unix symbolic link (made on Unix, file type S_IFLNK in the upper attribute bits).
  [[nodiscard]] bool isSymlink() const;
  // The Unix permission and type bits when the entry was made on Unix, else 0.
  [[nodiscard]] std::uint32_t unixMode() const;
};

// The read window and inflate state that every entry of one archive reuses.
struct ZipScratch;

struct ZipArchive {
  std::shared_ptr<std::istream> file;
  std::uint64_t size = 0;
  std::vector<ZipEntry> entries;  // in stored (central directory) order
  std::shared_ptr<ZipScratch> scratch;
};

Result<ZipArchive> openZip(const std::string& path);

// Streams the entry's uncompressed bytes to the sink in blocks. Fails when
// the data is truncated, larger or smaller than declared, or its CRC-32 differs.
// Entries of one archive are read one at a time (they share its file and
// scratch state); reading them in stored order reads the file front to back.
Status readZipEntry(const ZipArchive& archive, const ZipEntry& entry,
                    const std::function<Status(std::string_view)>& sink);

// The same checks over an archive held in memory (used by the fuzzer).
Result<ZipArchive> openZipMemory(std::string_view bytes);

}  // namespace tarvo
