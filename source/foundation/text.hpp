// Small text helpers shared by every subsystem.
#pragma once

#include <string>
#include <string_view>

namespace tarvo {

std::string_view trimSpace(std::string_view text);
std::string toLower(std::string_view text);
std::string toUpper(std::string_view text);
bool equalFold(std::string_view a, std::string_view b);

}  // namespace tarvo
