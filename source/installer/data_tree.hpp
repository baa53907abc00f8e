// %ProgramData%\Tarvo before the elevated installer reads or writes anything
// in it. Any user may create folders under ProgramData, so a stranger can
// make this tree first and keep writing into it (a request file that names
// their e-mail address, a ready marker and an interpreter of their own).
#pragma once

#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/hook.hpp"

namespace tarvo {

// Leaves %ProgramData%\Tarvo owned by the system and the administrators
// alone. The folder is made and judged in one step; one that is there
// already is used only when it passes the check, and otherwise moved aside
// whole, nothing in it read, and made afresh. A stranger who keeps making
// it again, or holds it open so that it cannot be moved, stops the
// installation with words that say who and what to do; their folder is
// never used. Nothing is logged into the tree before that: what was found
// goes to `findings`, for the agent log once the tree is safe.
Status secureTarvoDataTree(std::vector<std::string>& findings);

// The companion folders of the live data root and of every retired one
// (RealNode-v1.3.legacy-*) inside the Tarvo folder: a retired media tree
// keeps what its companions made there and is judged as the live one is.
std::vector<std::string> dataTreeCompanionFolders();

// The steps that only a stranger's doing or Windows can make fail, for
// tests: the move of an untrusted tree aside, the programs holding it, and
// the move asked for at the next start of Windows.
extern Hook<Status(const std::string&, const std::string&)> dataTreeMoveAside;
extern Hook<std::vector<std::string>(const std::string&)> dataTreeHolders;
extern Hook<Status(const std::string&, const std::string&)> dataTreeMoveAtRestart;

}  // namespace tarvo
