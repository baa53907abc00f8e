// Lenient reading of JSON written by others: unknown keys are ignored, missing
// or null keys keep their zero value, key names match regardless of letter
// case, and a value of the wrong type makes the whole record unreadable.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvo::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Parses text; nullopt when it is not JSON. Trailing text after the first value is refused.
std::optional<Json> parse(std::string_view text);

// The first JSON value of the text; what follows it is ignored.
std::optional<Json> parseFirstValue(std::string_view text);

// The member of an object by name: an exact match first, then one that
// differs only in letter case. Null when absent.
const Json* member(const Json& object, std::string_view key);

// Field readers for records: true when the field is absent, null or of the
// right type (the target then holds its value or stays unchanged); false when
// it has the wrong type.
bool readString(const Json& object, std::string_view key, std::string& out);
bool readBool(const Json& object, std::string_view key, bool& out);
bool readInt(const Json& object, std::string_view key, std::int64_t& out);

// Two-space indented text of an ordered document, as every file we write.
std::string indented(const OrderedJson& document);

}  // namespace tarvo::json
