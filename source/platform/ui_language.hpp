// The language the user reads the system's own texts in.
#pragma once

#include <cstdint>

namespace tarvo::platform {

// A Windows language id (primary language in the low 10 bits). Windows: the
// user's default user-interface language. POSIX: LC_ALL or, when that is
// unset or empty, LANG, as the primary language id of the window's languages
// (English 9, Arabic 1, German 7, Spanish 10, Japanese 17, Korean 18, Thai 30);
// 0 (neutral) for a locale naming none of them.
std::uint16_t userInterfaceLanguage();

}  // namespace tarvo::platform
