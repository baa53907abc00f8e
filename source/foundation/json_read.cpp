#include "foundation/json_read.hpp"

#include <cmath>
#include <limits>
#include <sstream>

#include "platform/text.hpp"

namespace tarvo::json {

std::optional<Json> parse(std::string_view text) {
  Json document = Json::parse(text, nullptr, false);
  if (document.is_discarded()) return std::nullopt;
  return document;
}

std::optional<Json> parseFirstValue(std::string_view text) {
  std::istringstream in{std::string(text)};
  Json document;
  try {
    in >> document;
  } catch (const Json::exception&) {
    return std::nullopt;
  }
  return document;
}

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  if (auto it = object.find(key); it != object.end()) return &*it;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (equalFold(it.key(), key)) return &*it;
  }
  return nullptr;
}

bool readString(const Json& object, std::string_view key, std::string& out) {
  const Json* value = member(object, key);
  if (value == nullptr || value->is_null()) return true;
  if (!value->is_string()) return false;
  out = value->get<std::string>();
  return true;
}

bool readBool(const Json& object, std::string_view key, bool& out) {
  const Json* value = member(object, key);
  if (value == nullptr || value->is_null()) return true;
  if (!value->is_boolean()) return false;
  out = value->get<bool>();
  return true;
}

bool readInt(const Json& object, std::string_view key, std::int64_t& out) {
  const Json* value = member(object, key);
  if (value == nullptr || value->is_null()) return true;
  if (value->is_number_unsigned()) {
    auto number = value->get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(number);
    return true;
  }
  if (value->is_number_integer()) {
    out = value->get<std::int64_t>();
    return true;
  }
  if (value->is_number_float()) {
    // Only whole numbers that an int64 holds: converting anything else
    // (1e300, infinity) is undefined behaviour, so it is a wrong type.
    constexpr double limit = 9223372036854775808.0;  // 2^63
    double number = value->get<double>();
    if (!std::isfinite(number) || std::trunc(number) != number) return false;
    if (number < -limit || number >= limit) return false;
    out = static_cast<std::int64_t>(number);
    return true;
  }
  return false;
}

std::string indented(const OrderedJson& document) {
  // Invalid UTF-8 (a host name, a tool's output) is replaced, never a failure.
  return document.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

}  // namespace tarvo::json
