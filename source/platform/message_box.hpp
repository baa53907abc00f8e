#pragma once

#include <string>

namespace tarvo::platform {

// Windows: MessageBoxW without an owner window. POSIX: the title, the body and
// an empty line on standard error; a Yes/No box reads an answer from standard
// input when it is a terminal and otherwise answers No.
int messageBox(const std::string& title, const std::string& body, unsigned flags);

}  // namespace tarvo::platform
