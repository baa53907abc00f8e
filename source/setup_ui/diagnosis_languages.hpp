// Every sentence the diagnosis can say, in each of the setup window's
// languages. A sentence is named by a stable key ("service.stopped"), which
// the support report carries so that support can read a report in any
// language; its words hold named placeholders ("{seconds}") that the
// diagnosis fills.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvo {

struct diagnosisSays {
  std::string_view Key;
  std::string_view Text;
};

inline constexpr std::size_t diagnosisSentenceCount = 66;

struct diagnosisLanguage {
  std::string_view Code;  // the same as the setup language at the same index
  std::array<diagnosisSays, diagnosisSentenceCount> Sentences;
};

// In the order of setupLanguages; index 0 (English) is the fallback.
extern const std::array<diagnosisLanguage, 7> diagnosisLanguages;

using diagnosisValues = std::vector<std::pair<std::string, std::string>>;

// The words of `key` in the language at `language`, or in English when that
// index or the key is not in the table (empty when English lacks it too).
std::string_view diagnosisSentence(std::size_t language, std::string_view key);

// The pattern with each "{name}" replaced by its value; a name without a
// value stays as written.
std::string diagnosisFill(std::string_view pattern, const diagnosisValues& values);

// The placeholder names of a pattern, sorted, each once.
std::vector<std::string> diagnosisPlaceholders(std::string_view pattern);

// The language the diagnosis speaks: the one the setup window last used when
// its code is known, else the user interface language's.
std::size_t diagnosisLanguageFor(std::optional<std::string_view> windowCode,
                                 std::uint16_t uiLanguageId);

}  // namespace tarvo
