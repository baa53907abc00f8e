// The installer's handling of the window's requests, and the reset of a setup
// session.
#pragma once

#include <cstddef>
#include <string>

#include "platform/error.hpp"
#include "platform/hook.hpp"

namespace tarvo {

// The status report (service, heartbeat, enrollment), which lives in the
// installer above this layer; the installer binds it at start-up.
extern Hook<std::string()> setupStatusText;

// A verify-otp request holds six digits; this much is read of one, and one
// that is longer is no code however it is padded.
inline constexpr std::size_t setupRequestReadLimit = 4096;

// Handles the pending resend-email, verify-otp and refresh requests once, in
// that order; each is deleted before it is acted on, so it is acted on once.
// Outcomes are reported as progress lines.
void processSetupRequests();

// Deletes what a previous setup session left behind: the status document and
// its scratch file, the ready marker, and the owner-email, setup-closed and
// setup-language requests. Pending codes, resends and refreshes are kept.
Status resetSetupSessionState();

}  // namespace tarvo
