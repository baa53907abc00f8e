// The setup window as a console program, for systems without the native
// window: it shows each new status as text and, on a terminal, takes the
// owner's typing in place of the window's boxes and buttons. It writes the
// same ready marker and the same requests as the window.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "setup_ui/setup_languages.hpp"
#include "setup_ui/setup_status.hpp"

namespace tarvo {

// Shows the session in stateDir until the owner closes it, or, without a
// terminal on standard input, until the status reaches phase "ready".
Status runConsoleSetupWindow(const std::string& stateDir);

// The history lines of `current` that follow what `shown` already showed.
// The history only grows at its end and loses lines at its front, so the
// longest end of `shown` that starts `current` is what both have in common;
// a history with nothing in common (a new session) is new as a whole.
std::vector<std::string> setupUnseenHistory(const std::vector<std::string>& shown,
                                            const std::vector<std::string>& current);

// The code of the language the console starts in: the user's interface
// language when it is one of the window's, else "en".
std::string setupConsoleLanguage();

// What the console shows of a status besides its message and history: the
// header, the detail lines and the checklist, in `language`.
std::string setupConsoleView(const setupPublicStatus& status, const setupLanguage& language);

}  // namespace tarvo
