/*
 * Reads ZIP archives from a file or from memory. Opening one finds the end record, loads the
 * central directory and turns it into entries whose data ranges are checked against each other; no
 * entry data is read until readZipEntry streams one entry to a sink, inflating it if needed. The
 * stream and the scratch buffers belong to the archive and are shared by its reads, even through a
 * const reference. Reads of one archive must therefore not run at the same time, nor start from
 * inside a sink.
 */
#include "foundation/zip_reader.hpp"

#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>

#include "foundation/files.hpp"

namespace tarvo {

namespace {

constexpr std::uint32_t localHeaderSignature = 0x04034b50;
constexpr std::uint32_t centralHeaderSignature = 0x02014b50;
constexpr std::uint32_t endSignature = 0x06054b50;
constexpr std::uint32_t zip64EndSignature = 0x06064b50;
constexpr std::uint32_t zip64LocatorSignature = 0x07064b50;
constexpr std::size_t endRecordSize = 22;
// The comment length is a 16-bit field, so the end record starts at most 22 + 65535 = 65557 bytes
// before the end of the file.
constexpr std::size_t maxCommentSize = 65535;
constexpr std::size_t localHeaderSize = 30;
constexpr std::size_t centralHeaderSize = 46;
// Size of both the read window and the inflate output. It must stay at least as large as a local
// header, which Window::at asks for whole, and must fit zlib's uInt counters.
constexpr std::size_t blockSize = 1 << 20;
constexpr std::uint64_t maxDirectorySize = 512ULL
                                           << 20;  // keeps a lying header from exhausting memory

Error zipError(const std::string& text) {
  return Error{"zip: " + text, ErrorKind::invalidData, 0, nullptr};
}

// Building numbers from single bytes works for any host byte order and any alignment, which a
// pointer cast would not: the bytes 34 12 give 0x1234.
std::uint16_t le16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t le32(const unsigned char* p) {
  // Each byte is widened before its shift; otherwise the top one would be shifted as a signed int
  // and could reach the sign bit.
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t le64(const unsigned char* p) {
  return static_cast<std::uint64_t>(le32(p)) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
}

// Reads exactly count bytes or reports failure. It moves the stream without updating
// ZipScratch::filePosition, so it is used only while opening, before the scratch exists.
bool readAt(std::istream& in, std::uint64_t offset, void* buffer, std::size_t count) {
  // An earlier read that hit the end leaves error flags set, and the next seek would fail on them.
  in.clear();
  in.seekg(static_cast<std::streamoff>(offset));
  if (!in) return false;
  in.read(static_cast<char*>(buffer), static_cast<std::streamsize>(count));
  return static_cast<std::size_t>(in.gcount()) == count;
}

struct Directory {
  std::uint64_t entries = 0;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
};

Result<Directory> findDirectory(std::istream& in, std::uint64_t fileSize) {
  if (fileSize < endRecordSize) return fail(zipError("not a valid zip file"));
  std::size_t tailSize =
      static_cast<std::size_t>(std::min<std::uint64_t>(fileSize, endRecordSize + maxCommentSize));
  std::vector<unsigned char> tail(tailSize);
  std::uint64_t tailStart = fileSize - tailSize;
  if (!readAt(in, tailStart, tail.data(), tailSize))
    return fail(zipError("cannot read the archive end"));

  // Searches backwards, starting where a record without a comment would sit. The test comes before
  // the decrement, so the unsigned index visits 0 and then stops: a 22-byte file starts at 1 and
  // checks position 0 alone.
  for (std::size_t at = tailSize - endRecordSize + 1; at-- > 0;) {
    if (le32(&tail[at]) != endSignature) continue;
    const unsigned char* end = &tail[at];
    std::uint16_t commentLength = le16(end + 20);
    if (at + endRecordSize + commentLength > tailSize) continue;  // a signature inside the comment
    Directory directory{le16(end + 10), le32(end + 12), le32(end + 16)};
    std::uint64_t endOffset = tailStart + at;
    // A field filled with ones means that its value did not fit and stands in the ZIP64 record
    // instead.
    bool wantsZip64 = directory.entries == 0xFFFF || directory.size == 0xFFFFFFFF ||
                      directory.offset == 0xFFFFFFFF;
    // The ZIP64 locator takes the 20 bytes right before the end record. It is looked for even when
    // no field is saturated, but its absence is an error only when one is.
    if (wantsZip64 || endOffset >= 20) {
      unsigned char locator[20];
      if (endOffset >= 20 && readAt(in, endOffset - 20, locator, sizeof locator) &&
          le32(locator) == zip64LocatorSignature) {
        std::uint64_t recordOffset = le64(locator + 8);
        unsigned char record[56];
        if (recordOffset + sizeof record > endOffset ||
            !readAt(in, recordOffset, record, sizeof record) || le32(record) != zip64EndSignature) {
          return fail(zipError("damaged zip64 end record"));
        }
        directory = {le64(record + 32), le64(record + 40), le64(record + 48)};
        // The directory has to end before the ZIP64 record, so the bound checked below moves down
        // to it.
        endOffset = recordOffset;
      } else if (wantsZip64) {
        return fail(zipError("missing zip64 end record"));
      }
    }
    // Comparing the size with the space left avoids adding offset and size, a sum that could wrap
    // around for 64-bit values.
    if (directory.offset > endOffset || directory.size > endOffset - directory.offset) {
      return fail(zipError("central directory lies outside the archive"));
    }
    if (directory.size > maxDirectorySize) return fail(zipError("central directory too large"));
    return directory;
  }
  return fail(zipError("not a valid zip file"));
}

// Reads the ZIP64 extra field: the values whose 32-bit field was saturated, in order.
bool applyZip64Extra(const unsigned char* extra, std::size_t length, ZipEntry& entry,
                     bool wideUncompressed, bool wideCompressed, bool wideOffset) {
  std::size_t at = 0;
  // Each extra record is a 2-byte id and a 2-byte size followed by that many bytes; records with
  // other ids are skipped by their size.
  while (at + 4 <= length) {
    std::uint16_t id = le16(extra + at);
    std::uint16_t size = le16(extra + at + 2);
    at += 4;
    if (at + size > length) return false;
    if (id == 0x0001) {
      const unsigned char* field = extra + at;
      std::size_t left = size;
      // Values are present only for saturated fields, so position alone does not tell which is
      // which. If just the compressed size was saturated, the first eight bytes are the compressed
      // size.
      auto take = [&](std::uint64_t& target) {
        if (left < 8) return false;
        target = le64(field);
        field += 8;
        left -= 8;
        return true;
      };
      if (wideUncompressed && !take(entry.uncompressedSize)) return false;
      if (wideCompressed && !take(entry.compressedSize)) return false;
      if (wideOffset && !take(entry.localHeaderOffset)) return false;
      return true;
    }
    at += size;
  }
  // Without a ZIP64 record the entry is acceptable only if none of its fields needed one.
  return !(wideUncompressed || wideCompressed || wideOffset);
}

const unsigned char* bytesOf(const char* p) {
  return reinterpret_cast<const unsigned char*>(p);
}

}  // namespace

// Archives of many small entries spend their time on per-entry overhead, so
// the buffers and the inflate state are made once per archive, and the file
// is read in large blocks that serve many entries each.
struct ZipScratch {
  // No real offset reaches this value, so storing it as the position forces the next load to seek.
  static constexpr std::uint64_t unknown = ~0ULL;

  std::unique_ptr<char[]> window;
  std::uint64_t windowStart = 0;
  // Zero means that the window holds nothing, whatever windowStart says.
  std::size_t windowLength = 0;
  std::uint64_t filePosition =
      unknown;  // where the stream stands, so that reading on needs no seek
  std::unique_ptr<char[]> output;
  z_stream stream{};
  bool inflating = false;

  ZipScratch() = default;
  // A copy would end the same zlib state twice, so archives share the scratch through a pointer
  // instead.
  ZipScratch(const ZipScratch&) = delete;
  ZipScratch& operator=(const ZipScratch&) = delete;
  ~ZipScratch() {
    if (inflating) inflateEnd(&stream);
  }

  // A reset stream for the next entry; nullptr when zlib cannot start.
  z_stream* inflater() {
    // Allocated on the first compressed entry, so an archive of stored entries goes without it.
    if (!output) output = std::make_unique_for_overwrite<char[]>(blockSize);
    // Resetting reuses zlib's memory and also clears what an entry abandoned halfway left behind,
    // so a failed read does not spoil the next one.
    if (inflating) return inflateReset(&stream) == Z_OK ? &stream : nullptr;
    stream = z_stream{};
    // Negative window bits select raw deflate data, since ZIP entries carry no zlib header or
    // trailer.
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return nullptr;
    inflating = true;
    return &stream;
  }
};

namespace {

// Serves byte ranges of the archive from the scratch window, reading a new
// block only when the range is not already held.
struct Window {
  std::istream& in;
  std::uint64_t fileSize;
  ZipScratch& scratch;

  bool holds(std::uint64_t offset) const {
    return offset >= scratch.windowStart && offset - scratch.windowStart < scratch.windowLength;
  }

  bool load(std::uint64_t offset) {
    if (!scratch.window) scratch.window = std::make_unique_for_overwrite<char[]>(blockSize);
    // The window is marked empty before anything can fail, so a failed load cannot leave old bytes
    // standing under the new offset.
    scratch.windowStart = offset;
    scratch.windowLength = 0;
    if (offset >= fileSize) return false;
    // Neighbouring entries are mostly read by going straight on; a seek is needed only after a
    // jump, a short read, or the opening, which leaves the position unknown.
    if (scratch.filePosition != offset) {
      in.clear();
      in.seekg(static_cast<std::streamoff>(offset));
      if (!in) {
        scratch.filePosition = ZipScratch::unknown;
        return false;
      }
    }
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(blockSize, fileSize - offset));
    in.read(scratch.window.get(), static_cast<std::streamsize>(want));
    scratch.windowLength = static_cast<std::size_t>(in.gcount());
    // After a short read the stream may carry error flags, so the position is forgotten and the
    // next load clears them and seeks.
    scratch.filePosition = scratch.windowLength == want ? offset + want : ZipScratch::unknown;
    return scratch.windowLength > 0;
  }

  // count contiguous bytes at offset (count <= blockSize), or nullptr.
  const char* at(std::uint64_t offset, std::size_t count) {
    // A range that runs past the window's end is loaded afresh from its own start: a 30-byte
    // header beginning 10 bytes before the end has those 10 bytes read again. The returned pointer
    // holds only until the next load.
    if (!holds(offset) || scratch.windowLength - (offset - scratch.windowStart) < count) {
      if (!load(offset) || scratch.windowLength < count) return nullptr;
    }
    return scratch.window.get() + (offset - scratch.windowStart);
  }

  // Up to wanted bytes at offset, as many as the window holds; nullptr at the end of the file.
  const char* some(std::uint64_t offset, std::uint64_t wanted, std::size_t& got) {
    // Unlike at, this accepts a partial range, so a caller loops and advances by got. Data longer
    // than a block passes through the window piece by piece.
    if (!holds(offset) && !load(offset)) return nullptr;
    std::size_t inWindow =
        scratch.windowLength - static_cast<std::size_t>(offset - scratch.windowStart);
    got = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, inWindow));
    return scratch.window.get() + (offset - scratch.windowStart);
  }
};

Result<ZipArchive> readArchive(std::shared_ptr<std::istream> in, std::uint64_t fileSize) {
  auto directory = findDirectory(*in, fileSize);
  if (!directory) return fail(directory.error());

  std::vector<unsigned char> bytes(static_cast<std::size_t>(directory->size));
  // An empty archive has a directory of zero bytes, for which there is nothing to read.
  if (!bytes.empty() && !readAt(*in, directory->offset, bytes.data(), bytes.size())) {
    return fail(zipError("cannot read the central directory"));
  }
  ZipArchive archive;
  archive.size = fileSize;
  // Each central header takes at least 46 bytes, which bounds the count a
  // lying end record can claim.
  archive.entries.reserve(static_cast<std::size_t>(
      std::min<std::uint64_t>(directory->entries, bytes.size() / centralHeaderSize)));
  std::size_t at = 0;
  for (std::uint64_t index = 0; index < directory->entries; ++index) {
    if (at + centralHeaderSize > bytes.size() || le32(&bytes[at]) != centralHeaderSignature) {
      return fail(zipError("damaged central directory"));
    }
    const unsigned char* header = &bytes[at];
    ZipEntry entry;
    entry.versionMadeBy = le16(header + 4);
    entry.flags = le16(header + 8);
    entry.method = le16(header + 10);
    entry.crc32 = le32(header + 16);
    entry.compressedSize = le32(header + 20);
    entry.uncompressedSize = le32(header + 24);
    std::size_t nameLength = le16(header + 28);
    std::size_t extraLength = le16(header + 30);
    std::size_t commentLength = le16(header + 32);
    entry.externalAttributes = le32(header + 38);
    entry.localHeaderOffset = le32(header + 42);
    // The name, extra field and comment follow the fixed header in that order, and their sum leads
    // to the next header. Checking the total first makes the reads of name and extra field below
    // stay inside bytes.
    std::size_t total = centralHeaderSize + nameLength + extraLength + commentLength;
    if (at + total > bytes.size()) return fail(zipError("damaged central directory"));
    entry.name.assign(reinterpret_cast<const char*>(header + centralHeaderSize), nameLength);
    // The three flags are computed from the 32-bit values before the call, so overwriting the
    // fields inside cannot change which ones are expected.
    if (!applyZip64Extra(header + centralHeaderSize + nameLength, extraLength, entry,
                         entry.uncompressedSize == 0xFFFFFFFF, entry.compressedSize == 0xFFFFFFFF,
                         entry.localHeaderOffset == 0xFFFFFFFF)) {
      return fail(zipError("damaged zip64 sizes of " + entry.name));
    }
    archive.entries.push_back(std::move(entry));
    at += total;
  }

  // Entries must not overlap: each one's data ends before the next local
  // header, and the last before the central directory.
  std::vector<ZipEntry*> byOffset;
  byOffset.reserve(archive.entries.size());
  // Pointers are taken only once the vector is complete, because further push_back calls could
  // move the entries.
  for (auto& entry : archive.entries) byOffset.push_back(&entry);
  std::sort(byOffset.begin(), byOffset.end(), [](const ZipEntry* a, const ZipEntry* b) {
    return a->localHeaderOffset < b->localHeaderOffset;
  });
  for (std::size_t i = 0; i < byOffset.size(); ++i) {
    std::uint64_t limit =
        i + 1 < byOffset.size() ? byOffset[i + 1]->localHeaderOffset : directory->offset;
    ZipEntry& entry = *byOffset[i];
    // The order of the tests keeps the unsigned subtractions from wrapping. With headers at 0 and
    // 100, the first entry has 100 - 0 - 30 = 70 bytes: a compressed size of 70 passes and 71 is
    // refused. Two entries sharing an offset leave no room and fail too.
    if (entry.localHeaderOffset > limit || limit - entry.localHeaderOffset < localHeaderSize ||
        entry.compressedSize > limit - entry.localHeaderOffset - localHeaderSize) {
      return fail(
          zipError("entry " + entry.name + " overlaps another or lies outside the archive"));
    }
    // Kept for readZipEntry, which repeats the check once it knows the lengths of the local name
    // and extra field; only the fixed 30 bytes are counted here.
    entry.dataLimit = limit;
  }
  archive.file = std::move(in);
  archive.scratch = std::make_shared<ZipScratch>();
  return archive;
}

}  // namespace

bool ZipEntry::isDirectory() const {
  // Either a trailing slash of both kinds or the MS-DOS directory attribute is enough.
  return (!name.empty() && (name.back() == '/' || name.back() == '\\')) ||
         (externalAttributes & 0x10) != 0;
}

std::uint32_t ZipEntry::unixMode() const {
  // The high byte of versionMadeBy names the system that made the entry, and only for Unix do the
  // upper 16 attribute bits hold a file mode. Other entries give 0, so they never count as
  // symlinks or executables.
  return (versionMadeBy >> 8) == 3 ? (externalAttributes >> 16) : 0;
}

bool ZipEntry::isSymlink() const {
  // The mask isolates the file type: a regular file of mode 0100755 leaves 0100000, a symlink
  // 0120000.
  return (unixMode() & 0170000) == 0120000;
}

Result<ZipArchive> openZip(const std::string& path) {
  // The stream is shared with the archive and stays open for as long as the archive holds it.
  auto in = std::make_shared<std::ifstream>(fsPath(path), std::ios::binary);
  if (!*in)
    return fail("open " + path + ": cannot be read",
                fileExists(path) ? ErrorKind::accessDenied : ErrorKind::notFound);
  in->seekg(0, std::ios::end);
  auto size = static_cast<std::uint64_t>(in->tellg());
  auto archive = readArchive(in, size);
  if (!archive) return fail(wrap(archive.error(), path));
  return archive;
}

Result<ZipArchive> openZipMemory(std::string_view bytes) {
  // The bytes are copied into the stream, so the caller's buffer need not outlive the call.
  auto in =
      std::make_shared<std::stringstream>(std::string(bytes), std::ios::in | std::ios::binary);
  auto directory = readArchive(in, bytes.size());
  if (!directory) return fail(directory.error());
  return directory;
}

// Passes the entry's content to sink in pieces as they are produced. The final size and checksum
// are known only afterwards, so a sink may have taken data before a failure is returned, and its
// caller must then discard it. Each piece points into a reused buffer and is valid only during
// that call.
Status readZipEntry(const ZipArchive& archive, const ZipEntry& entry,
                    const std::function<Status(std::string_view)>& sink) {
  ZipScratch& scratch = *archive.scratch;
  Window window{*archive.file, archive.size, scratch};
  const char* header = window.at(entry.localHeaderOffset, localHeaderSize);
  if (header == nullptr || le32(bytesOf(header)) != localHeaderSignature) {
    return fail(zipError("damaged local header of " + entry.name));
  }
  // The lengths come from the local header because its name and extra field may differ from the
  // central ones. With a header at 0, an 8-byte name and no extra field, the data starts at 38.
  std::uint64_t dataStart = entry.localHeaderOffset + localHeaderSize + le16(bytesOf(header) + 26) +
                            le16(bytesOf(header) + 28);
  if (dataStart > entry.dataLimit || entry.compressedSize > entry.dataLimit - dataStart) {
    return fail(zipError("entry " + entry.name + " overlaps another or lies outside the archive"));
  }
  if ((entry.flags & 1) != 0) return fail(zipError("entry " + entry.name + " is encrypted"));
  if (entry.method != 0 && entry.method != 8) {
    return fail(zipError("entry " + entry.name + " uses unsupported compression method " +
                         std::to_string(entry.method)));
  }
  if (entry.method == 0 && entry.compressedSize != entry.uncompressedSize) {
    return fail(zipError("stored entry " + entry.name + " has inconsistent sizes"));
  }

  std::uint64_t position = dataStart;
  std::uint64_t remaining = entry.compressedSize;
  std::uint64_t produced = 0;
  uLong crc = crc32(0L, Z_NULL, 0);

  // Counts and checks before passing on, so a sink never receives more bytes than the entry
  // declared, however far the compressed data would expand.
  auto deliver = [&](const char* data, std::size_t count) -> Status {
    produced += count;
    if (produced > entry.uncompressedSize) {
      return fail(zipError("entry " + entry.name + " is larger than declared"));
    }
    crc = crc32_z(crc, reinterpret_cast<const Bytef*>(data), count);
    return sink(std::string_view(data, count));
  };

  z_stream* stream = nullptr;
  if (entry.method == 8) {
    stream = scratch.inflater();
    if (stream == nullptr) return fail(zipError("cannot start inflating " + entry.name));
  }
  // A stored entry has no end marker to wait for, so it counts as ended from the start and only
  // remaining steers its loop.
  bool streamEnded = entry.method == 0;
  while (remaining > 0 && !(entry.method == 8 && streamEnded)) {
    std::size_t got = 0;
    const char* piece = window.some(position, remaining, got);
    if (piece == nullptr) return fail(zipError("entry " + entry.name + " is truncated"));
    position += got;
    remaining -= got;
    if (entry.method == 0) {
      if (auto delivered = deliver(piece, got); !delivered) return delivered;
      continue;
    }
    // zlib never writes through next_in; the window stays unchanged.
    stream->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece));
    stream->avail_in = static_cast<uInt>(got);
    // One input piece can fill the output many times. A full output buffer may mean that zlib
    // holds more, so the loop goes on even when the input is used up.
    do {
      stream->next_out = reinterpret_cast<Bytef*>(scratch.output.get());
      stream->avail_out = static_cast<uInt>(blockSize);
      int result = inflate(stream, Z_NO_FLUSH);
      if (result == Z_STREAM_END) {
        // The deflate data marks its own end, which also ends the outer loop; compressed bytes
        // left after it are not read.
        streamEnded = true;
      } else if (result != Z_OK && result != Z_BUF_ERROR) {
        return fail(zipError("entry " + entry.name + " has damaged compressed data"));
      }
      std::size_t out = blockSize - stream->avail_out;
      if (out > 0) {
        if (auto delivered = deliver(scratch.output.get(), out); !delivered) return delivered;
      } else if (result == Z_BUF_ERROR) {
        break;  // no progress possible until more input arrives
      }
    } while (!streamEnded && (stream->avail_out == 0 || stream->avail_in > 0));
  }
  // Running out of input without the end marker means that the data was cut short, even if the
  // size happens to match.
  if (entry.method == 8 && !streamEnded)
    return fail(zipError("entry " + entry.name + " is truncated"));
  // Too much output was already refused in deliver, so a difference here can only be a shortfall.
  if (produced != entry.uncompressedSize) {
    return fail(zipError("entry " + entry.name + " is smaller than declared"));
  }
  // uLong is wider than 32 bits on some platforms, hence the cast before comparing.
  if (static_cast<std::uint32_t>(crc) != entry.crc32) {
    return fail(zipError("checksum mismatch in " + entry.name));
  }
  return {};
}

}  // namespace tarvo
