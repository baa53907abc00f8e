// The owner's e-mail address: one rule for the installer's prompt, the setup
// window and enrollment.
#pragma once

#include <string>
#include <string_view>

namespace tarvo {

// "^[^@\s]{1,64}@[A-Za-z0-9](?:[A-Za-z0-9.-]{0,251}[A-Za-z0-9])?\.[A-Za-z]{2,63}$"
inline constexpr std::string_view ownerEmailPattern =
    R"(^[^@\s]{1,64}@[A-Za-z0-9](?:[A-Za-z0-9.-]{0,251}[A-Za-z0-9])?\.[A-Za-z]{2,63}$)";

// Surrounding white space removed, lower case.
std::string normalizeOwnerEmail(std::string_view value);

// Whether the text matches ownerEmailPattern.
bool matchesOwnerEmailPattern(std::string_view text);

// An already normalised address is acceptable: not empty, at most 254 bytes,
// matching the pattern, without "..".
bool validOwnerEmail(std::string_view normalized);

// "o***@example.com", or "***" for anything that is not local@domain.
std::string maskOwnerEmail(std::string_view value);

}  // namespace tarvo
