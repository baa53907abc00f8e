// The installer's side of the status document: every progress line merged in.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

namespace tarvo {

// Serialises every read-merge-write of the status document in this process.
extern std::mutex setupStatusLock;

// Raised by the installation driver once the previous identity is archived:
// from then on the status shows the new identity's node id, e-mail and wallet.
extern std::atomic<bool> freshEnrollmentActive;

// Merges one progress line into the status document: the stage never goes
// down, the history keeps the last setupHistoryLimit lines. Never fails and
// never throws; a failed write leaves the previous document whole.
void publishSetupStatus(const std::string& message) noexcept;

}  // namespace tarvo
