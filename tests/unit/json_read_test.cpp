// Numbers from the coordinator and the model server are outside input: a
// value that no int64 holds is a wrong type, never a conversion.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "foundation/json_read.hpp"

namespace tarvo {
namespace {

TEST(JsonReadInt, TakesWholeNumbersAnInt64HoldsAndRefusesTheRest) {
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::string document;
    std::optional<std::int64_t> read;  // nullopt: refused
  };
  const Case cases[] = {
      {R"({"n": 42})", 42},
      {R"({"N": -7})", -7},  // key names match regardless of case
      {R"({"n": 2.0})", 2},
      {R"({"n": 9223372036854775807})", max},
      {R"({"n": -9223372036854775808})", min},
      {R"({"n": -9.223372036854775808e18})", min},
      {R"({"n": 2.5})", std::nullopt},
      {R"({"n": 1e300})", std::nullopt},
      {R"({"n": -1e300})", std::nullopt},
      {R"({"n": 9.223372036854775808e18})", std::nullopt},  // 2^63
      {R"({"n": 18446744073709551615})", std::nullopt},     // a uint64
      {R"({"n": 9223372036854775808})", std::nullopt},
      {R"({"n": "3"})", std::nullopt},
      {R"({"n": true})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto document = json::parse(c.document);
    ASSERT_TRUE(document) << c.document;
    std::int64_t out = -1;
    bool ok = json::readInt(*document, "n", out);
    EXPECT_EQ(ok, c.read.has_value()) << c.document;
    if (c.read && ok) {
      EXPECT_EQ(out, *c.read) << c.document;
    }
  }
}

TEST(JsonReadInt, AbsentOrNullKeepsTheZeroValue) {
  for (const char* text : {R"({})", R"({"n": null})"}) {
    std::int64_t out = 5;
    EXPECT_TRUE(json::readInt(*json::parse(text), "n", out)) << text;
    EXPECT_EQ(out, 5) << text;
  }
}

}  // namespace
}  // namespace tarvo
