// The owner's e-mail address, asked for through the setup window.
#pragma once

#include <atomic>
#include <chrono>
#include <string>

#include "platform/error.hpp"

namespace tarvo {

// The window language the owner chose with the e-mail, as an index into the
// window's languages (0, English, when the code is unknown).
extern std::atomic<int> setupLanguageSelected;

// Waits up to 24 hours for the window's "owner-email" request; ends early
// when the window is closed. Returns the normalised, accepted address.
Result<std::string> promptOwnerEmail();

// The same with another patience, for tests.
Result<std::string> promptOwnerEmailFor(std::chrono::milliseconds patience);

}  // namespace tarvo
