// libFuzzer target for the ZIP reader: any bytes must end in a clean error or
// a fully checked read, never a crash, a hang or runaway memory.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "foundation/zip_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto archive = tarvo::openZipMemory(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!archive) return 0;
  for (const auto& entry : archive->entries) {
    (void)entry.isDirectory();
    (void)entry.isSymlink();
    std::uint64_t seen = 0;
    (void)tarvo::readZipEntry(*archive, entry, [&](std::string_view chunk) -> tarvo::Status {
      seen += chunk.size();
      return {};
    });
  }
  return 0;
}
