#include "foundation/zip_writer.hpp"

#include <zlib.h>

#include <cstdint>
#include <limits>

namespace tarvo {

namespace {

void put16(std::string& out, std::uint32_t value) {
  out.push_back(static_cast<char>(value & 0xff));
  out.push_back(static_cast<char>((value >> 8) & 0xff));
}

void put32(std::string& out, std::uint32_t value) {
  put16(out, value & 0xffff);
  put16(out, value >> 16);
}

Result<std::string> deflateRaw(const std::string& data) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return fail("deflate could not start");
  }
  std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (result != Z_STREAM_END) return fail("deflate did not finish");
  return out;
}

// 1 January 2026, 00:00 in DOS form: the report's own time is in its text.
constexpr std::uint32_t dosTime = 0;
constexpr std::uint32_t dosDate = ((2026 - 1980) << 9) | (1 << 5) | 1;

}  // namespace

Result<std::string> zipArchiveBytes(const std::vector<ZipWriterEntry>& entries) {
  constexpr std::uint64_t limit = std::numeric_limits<std::uint32_t>::max();
  if (entries.size() >= 0xffff) return fail("too many entries for a ZIP archive");
  std::string archive;
  std::string directory;
  for (const ZipWriterEntry& entry : entries) {
    if (entry.data.size() >= limit || entry.name.empty() || entry.name.size() >= 0xffff) {
      return fail("ZIP entry " + entry.name + " cannot be written");
    }
    auto packed = deflateRaw(entry.data);
    if (!packed) return fail(packed.error());
    const bool deflated = packed->size() < entry.data.size();
    const std::string& body = deflated ? *packed : entry.data;
    const std::uint32_t crc =
        static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(entry.data.data()),
                                         static_cast<uInt>(entry.data.size())));
    const std::uint64_t offset = archive.size();
    if (offset >= limit) return fail("the ZIP archive grew too large");
    auto header = [&](std::string& out, bool central) {
      put32(out, central ? 0x02014b50 : 0x04034b50);
      if (central) put16(out, (3 << 8) | 20);  // made on Unix, version 2.0
      put16(out, 20);
      put16(out, 0x0800);  // names in UTF-8
      put16(out, deflated ? 8 : 0);
      put16(out, dosTime);
      put16(out, dosDate);
      put32(out, crc);
      put32(out, static_cast<std::uint32_t>(body.size()));
      put32(out, static_cast<std::uint32_t>(entry.data.size()));
      put16(out, static_cast<std::uint32_t>(entry.name.size()));
      put16(out, 0);
      if (central) {
        put16(out, 0);               // comment
        put16(out, 0);               // disk
        put16(out, 0);               // internal attributes
        put32(out, 0100644u << 16);  // a regular file, rw-r--r--
        put32(out, static_cast<std::uint32_t>(offset));
      }
      out += entry.name;
    };
    header(archive, false);
    archive += body;
    header(directory, true);
  }
  const std::uint64_t directoryOffset = archive.size();
  if (directoryOffset + directory.size() >= limit) return fail("the ZIP archive grew too large");
  archive += directory;
  put32(archive, 0x06054b50);
  put16(archive, 0);
  put16(archive, 0);
  put16(archive, static_cast<std::uint32_t>(entries.size()));
  put16(archive, static_cast<std::uint32_t>(entries.size()));
  put32(archive, static_cast<std::uint32_t>(directory.size()));
  put32(archive, static_cast<std::uint32_t>(directoryOffset));
  put16(archive, 0);
  return archive;
}

}  // namespace tarvo
