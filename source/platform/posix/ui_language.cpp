#include "platform/ui_language.hpp"

#include <cctype>
#include <string>
#include <string_view>

#include "platform/env.hpp"

namespace tarvo::platform {

namespace {

struct LocaleLanguage {
  std::string_view code;
  std::uint16_t primaryId;
};

constexpr LocaleLanguage localeLanguages[] = {
    {"en", 9}, {"ar", 1}, {"de", 7}, {"es", 10}, {"ja", 17}, {"ko", 18}, {"th", 30},
};

}  // namespace

std::uint16_t userInterfaceLanguage() {
  for (const char* variable : {"LC_ALL", "LANG"}) {
    auto value = lookupEnv(variable);
    if (!value || value->empty()) continue;
    // The language is the leading letters ("th" of "th_TH.UTF-8"): "kok_IN"
    // is Konkani, not Korean.
    std::string language;
    for (char c : *value) {
      if (!std::isalpha(static_cast<unsigned char>(c))) break;
      language += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    for (const auto& known : localeLanguages) {
      if (known.code == language) return known.primaryId;
    }
    return 0;
  }
  return 0;
}

}  // namespace tarvo::platform
