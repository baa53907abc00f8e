#include "foundation/hardware.hpp"

#include <charconv>
#include <optional>
#include <vector>

#include "foundation/command_runner.hpp"
#include "platform/system_info.hpp"
#include "platform/text.hpp"

namespace tarvo {

namespace {

constexpr int gpuQuerySeconds = 4;
constexpr std::size_t gpuTextLimit = 512;
constexpr std::int64_t maxGPUMemoryMB = 1048576;  // 1 TiB in MB

// The total-memory column of every GPU line that carries a sane one.
std::vector<std::int64_t> gpuMemoryColumns(std::string_view text) {
  std::vector<std::int64_t> values;
  for (const auto& card : gpuCards(text)) {
    if (card.memoryMB > 0) values.push_back(card.memoryMB);
  }
  return values;
}

// A field that is a whole number of zero or more, a leading "+" allowed.
std::optional<std::int64_t> wholeNumber(std::string_view field) {
  if (!field.empty() && field.front() == '+') field.remove_prefix(1);
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
  if (field.empty() || error != std::errc() || end != field.data() + field.size() || value < 0) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

std::vector<GPUCard> gpuCards(std::string_view text) {
  std::vector<GPUCard> cards;
  while (!text.empty()) {
    auto newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
    line = trimSpace(line);  // also drops the CR of a CR LF pair
    if (line.empty()) continue;
    auto comma = line.find(',');
    if (comma == std::string_view::npos) continue;
    GPUCard card{std::string(trimSpace(line.substr(0, comma))), 0, -1};
    std::vector<std::string_view> fields;
    for (std::string_view rest = line.substr(comma + 1);;) {
      auto next = rest.find(',');
      fields.push_back(trimSpace(rest.substr(0, next)));
      if (next == std::string_view::npos) break;
      rest = rest.substr(next + 1);
    }
    if (auto total = wholeNumber(fields[0]); total && *total <= maxGPUMemoryMB) {
      card.memoryMB = *total;
    }
    // name, memory.total, memory.used, utilization.gpu
    if (fields.size() >= 3) {
      if (auto load = wholeNumber(fields[2]); load && *load <= 100) {
        card.utilisation = static_cast<int>(*load);
      }
    }
    cards.push_back(std::move(card));
  }
  return cards;
}

std::string gpuStatusText(std::string_view output) {
  // The heartbeat is JSON: a stray byte (a Latin-1 driver name) or a
  // character cut in half at the limit would make every heartbeat fail.
  std::string text = validUTF8(trimSpace(output));
  text = std::string(cutUTF8(text, gpuTextLimit));
  if (text.empty()) return gpuNotDetected;
  return text;
}

std::string gpuStatus() {
  CommandResult result = runCmd(gpuQuerySeconds, "nvidia-smi.exe",
                                {"--query-gpu=name,memory.total,memory.used,utilization.gpu",
                                 "--format=csv,noheader,nounits"});
  if (result.error) return gpuUnavailable;
  return gpuStatusText(result.output);
}

std::int64_t vramMBFromGPU(std::string_view gpuText) {
  std::int64_t total = 0;
  for (std::int64_t value : gpuMemoryColumns(gpuText)) total += value;
  return total;
}

std::int64_t maxSingleGPUVRAMMB(std::string_view gpuText) {
  std::int64_t largest = 0;
  for (std::int64_t value : gpuMemoryColumns(gpuText)) largest = std::max(largest, value);
  return largest;
}

std::pair<std::int64_t, std::int64_t> memoryStatusMB() {
  auto memory = platform::physicalMemory();
  if (!memory) return {0, 0};
  return {static_cast<std::int64_t>(memory->totalBytes >> 20),
          static_cast<std::int64_t>(memory->availableBytes >> 20)};
}

std::string diskQueryRoot(const std::string& path, const std::string& volume) {
  if (trimSpace(volume).empty()) return path;
  return volume + "\\";
}

std::int64_t freeDiskSpaceMB(const std::string& path) {
  std::string root = diskQueryRoot(path, platform::volumeName(path));
  if (root.find('\0') != std::string::npos) return 0;
  auto free = platform::diskFreeBytesForCaller(root);
  if (!free) return 0;
  return static_cast<std::int64_t>(*free >> 20);
}

}  // namespace tarvo
