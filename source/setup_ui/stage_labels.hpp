// How the window names an installation stage for the status it shows.
#pragma once

#include <cstdint>
#include <string>

#include "setup_ui/setup_languages.hpp"
#include "setup_ui/setup_status.hpp"

namespace tarvo {

// The installer is still at its first step, asking for the owner's address.
bool setupWaitingForOwnerEmail(const setupPublicStatus& status);

// The label of stage `step` (clamped into 1..9) in `language`: stage 1 asks
// for the address while the installer waits for it, and stage 5 names the
// address the confirmation went to once it is known.
std::string setupStageLabel(std::int64_t step, const setupPublicStatus& status,
                            const setupLanguage& language);

}  // namespace tarvo
