// What the setup window accepts from the owner, whatever draws it: the native
// window or the console stand-in.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarvo {

// The address as the window sends it (trimmed, lower case), or nothing when
// the owner has to correct it first.
std::optional<std::string> setupAcceptedEmail(std::string_view typed);

// The code as the window sends it (trimmed), or nothing unless it is exactly
// six ASCII digits: full-width digits are not six bytes and are refused.
std::optional<std::string> setupAcceptedOTP(std::string_view typed);

}  // namespace tarvo
