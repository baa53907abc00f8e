// The media tree's access rights: the service must be able to read every file
// that ComfyUI and the worker load, whatever installers and pip left behind.
#pragma once

#include <string>
#include <string_view>
#include <vector>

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

// One icacls reset: the item alone, or with everything below it.
struct ResetTarget {
  std::string path;
  bool below = false;
};

// What a reset of the media tree acts on, as SYSTEM: every item but the
// companions' folders and what they hold, which the companions can turn
// into links to anywhere at any moment; a folder that holds a companion
// folder is reset alone and its other items each with what lies below
// them; links are left out.
std::vector<ResetTarget> mediaResetTargets();

// Every explicit permission of mediaResetTargets replaced by inherited ones;
// when that fails, ownership of the item is given to the Administrators group
// (of a folder that holds a companion folder, of that folder alone; of any
// other item, with what lies below it) and it is tried once more.
TreeReset resetMediaTreeInheritance(int seconds);

TreeAudit auditMediaTree();

// Audits, resets when anything is unreadable, and audits again; the number
// of files still unreadable.
int repairMediaTree(int seconds);

// The last n lines of tool output: carriage returns dropped, trimmed, joined by " | ".
std::string lastLines(std::string_view output, std::size_t n);

}  // namespace tarvo
