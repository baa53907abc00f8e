// The media tree's access rights: the service must be able to read every file
// that ComfyUI and the worker load, whatever installers and pip left behind.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace tarvo {

struct TreeReset {
  std::string lastLines;  // the last three lines of the tool's output, " | "-joined
  Status outcome;
};

struct TreeAudit {
  int files = 0;
  int unreadable = 0;
  std::string firstUnreadable;
};

// Every explicit permission in the tree replaced by inherited ones; when that
// fails, ownership is given to the Administrators group and it is tried once more.
TreeReset resetMediaTreeInheritance(int seconds);

TreeAudit auditMediaTree();

// Audits, resets when anything is unreadable, and audits again; the number
// of files still unreadable.
int repairMediaTree(int seconds);

// The last n lines of tool output: carriage returns dropped, trimmed, joined by " | ".
std::string lastLines(std::string_view output, std::size_t n);

}  // namespace tarvo
