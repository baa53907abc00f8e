// The setup window as a console program, for systems without the native
// window: it shows each new status as text and, on a terminal, takes the
// owner's typing in place of the window's boxes and buttons. It writes the
// same ready marker and the same requests as the window.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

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

// "en" unless LC_ALL or, when that is unset, LANG names one of the window's
// languages (for example "th_TH.UTF-8").
std::string setupConsoleLanguage();

}  // namespace tarvo
