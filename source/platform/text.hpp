// Small text helpers shared by every subsystem.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvo {

std::string_view trimSpace(std::string_view text);
std::string toLower(std::string_view text);
std::string toUpper(std::string_view text);
bool equalFold(std::string_view a, std::string_view b);

// The text with every byte that is not part of a well-formed UTF-8 character
// replaced by U+FFFD, so that JSON encoding of it cannot fail.
std::string validUTF8(std::string_view text);

// The longest prefix of at most maxBytes that does not split a UTF-8 character.
std::string_view cutUTF8(std::string_view text, std::size_t maxBytes);

// Control characters (C0 and DEL) written as \n, \r, \t or \xNN, so that text
// from outside can never start a new line of a line-based log.
std::string escapeControl(std::string_view text);

// The Windows volume a path names: "C:" for a drive letter, "\\server\share"
// for a UNC path (either slash), empty for a relative path or anything else.
std::string windowsVolumeName(std::string_view path);

}  // namespace tarvo
