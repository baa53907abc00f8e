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

}  // namespace tarvo
