#pragma once

#include <string>

namespace tarvo {

inline constexpr unsigned mbOK = 0;
inline constexpr unsigned mbYesNo = 4;
inline constexpr unsigned mbIconError = 16;
inline constexpr unsigned mbIconWarning = 48;
inline constexpr unsigned mbIconInformation = 64;
inline constexpr int idYes = 6;

// A modal message box without an owner window; returns the pressed button's id.
int msg(const std::string& title, const std::string& body, unsigned flags);

}  // namespace tarvo
