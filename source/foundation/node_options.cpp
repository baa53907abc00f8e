#include "foundation/node_options.hpp"

#include <cmath>
#include <optional>

#include "foundation/files.hpp"
#include "foundation/json_read.hpp"
#include "foundation/paths.hpp"
#include "platform/text.hpp"

namespace tarvo {

namespace {

constexpr double minClaimSeconds = 0.5;
constexpr double maxClaimSeconds = 30;

// The document with a leading byte-order mark dropped; nullopt when blank or not JSON.
std::optional<json::Json> optionsDocument(std::string_view raw) {
  if (raw.size() > 2 && raw.starts_with("\xEF\xBB\xBF")) raw.remove_prefix(3);
  if (trimSpace(raw).empty()) return std::nullopt;
  auto document = json::parse(raw);
  if (!document || !document->is_object()) return std::nullopt;
  return document;
}

std::optional<std::string> readOptions() {
  auto raw = readFileCapped(nodeOptionsFile(), nodeOptionsReadCap);
  if (!raw) return std::nullopt;
  return *raw;
}

}  // namespace

std::string nodeOptionsFile() {
  return joinPath({configDir(), "node-options.json"});
}

Duration secondsToDuration(double seconds) {
  return Duration(static_cast<std::int64_t>(seconds * 1e9));
}

Duration parseClaimPollInterval(std::string_view raw) {
  auto document = optionsDocument(raw);
  if (!document) return defaultClaimPollInterval;
  const json::Json* value = json::member(*document, "claim_poll_seconds");
  if (value == nullptr || !value->is_number()) return defaultClaimPollInterval;
  double seconds = value->get<double>();
  if (!std::isfinite(seconds) || seconds <= 0) return defaultClaimPollInterval;
  seconds = std::clamp(seconds, minClaimSeconds, maxClaimSeconds);
  return secondsToDuration(seconds);
}

bool parseMediaEnabled(std::string_view raw) {
  auto document = optionsDocument(raw);
  if (!document) return true;
  const json::Json* value = json::member(*document, "media_enabled");
  if (value == nullptr || !value->is_boolean()) return true;
  return value->get<bool>();
}

Duration claimPollInterval() {
  auto raw = readOptions();
  return raw ? parseClaimPollInterval(*raw) : defaultClaimPollInterval;
}

bool mediaRuntimeEnabled() {
  auto raw = readOptions();
  return raw ? parseMediaEnabled(*raw) : true;
}

namespace {

std::optional<int> clockMinute(std::string_view text) {
  if (text.size() != 5 || text[2] != ':') return std::nullopt;
  for (std::size_t at : {0, 1, 3, 4}) {
    if (text[at] < '0' || text[at] > '9') return std::nullopt;
  }
  int hours = (text[0] - '0') * 10 + (text[1] - '0');
  int minutes = (text[3] - '0') * 10 + (text[4] - '0');
  if (hours > 23 || minutes > 59) return std::nullopt;
  return hours * 60 + minutes;
}

// A whole number within the bounds, or nullopt: a setting out of range is
// as if it were missing, rather than silently another value.
std::optional<int> boundedInt(const json::Json& document, std::string_view key, int low, int high) {
  const json::Json* value = json::member(document, key);
  if (value == nullptr || !value->is_number()) return std::nullopt;
  double number = value->get<double>();
  if (!std::isfinite(number) || number != std::floor(number) || number < low || number > high) {
    return std::nullopt;
  }
  return static_cast<int>(number);
}

}  // namespace

std::optional<WorkHours> parseWorkHours(std::string_view text) {
  text = trimSpace(text);
  auto dash = text.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto start = clockMinute(trimSpace(text.substr(0, dash)));
  auto end = clockMinute(trimSpace(text.substr(dash + 1)));
  if (!start || !end || *start == *end) return std::nullopt;
  return WorkHours{*start, *end};
}

bool withinWorkHours(const WorkHours& hours, int minuteOfDay) {
  if (hours.startMinute < hours.endMinute) {
    return minuteOfDay >= hours.startMinute && minuteOfDay < hours.endMinute;
  }
  return minuteOfDay >= hours.startMinute || minuteOfDay < hours.endMinute;
}

OwnerOptions parseOwnerOptions(std::string_view raw) {
  OwnerOptions options;
  auto document = optionsDocument(raw);
  if (!document) return options;
  if (const json::Json* value = json::member(*document, "yield_to_owner");
      value != nullptr && value->is_boolean()) {
    options.yieldToOwner = value->get<bool>();
  }
  options.busyPercent = boundedInt(*document, "owner_busy_percent", 1, 100).value_or(40);
  options.idlePercent = boundedInt(*document, "owner_idle_percent", 0, 100).value_or(10);
  options.idleSeconds = boundedInt(*document, "owner_idle_seconds", 5, 3600).value_or(300);
  if (const json::Json* value = json::member(*document, "owner_programs");
      value != nullptr && value->is_array()) {
    std::vector<std::string> programs;
    bool valid = true;
    for (const auto& item : *value) {
      if (!item.is_string()) {
        valid = false;
        break;
      }
      auto name = std::string(trimSpace(item.get<std::string>()));
      if (!name.empty()) programs.push_back(std::move(name));
    }
    if (valid) options.programs = std::move(programs);
  }
  if (const json::Json* value = json::member(*document, "work_hours");
      value != nullptr && value->is_string()) {
    options.workHours = parseWorkHours(value->get<std::string>());
  }
  return options;
}

OwnerOptions ownerOptions() {
  auto raw = readOptions();
  return raw ? parseOwnerOptions(*raw) : OwnerOptions{};
}

}  // namespace tarvo
