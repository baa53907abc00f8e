#include "setup_ui/status_publish.hpp"

#include <chrono>

#include "coordinator/cloud_state.hpp"
#include "foundation/atomic_file.hpp"
#include "foundation/files.hpp"
#include "foundation/owner_email.hpp"
#include "foundation/time_format.hpp"
#include "setup_ui/setup_channel.hpp"
#include "setup_ui/setup_status.hpp"
#include "setup_ui/stage_mapping.hpp"

namespace tarvo {

std::mutex setupStatusLock;
std::atomic<bool> freshEnrollmentActive{false};

namespace {

// "09:37:34" of an RFC 3339 UTC stamp.
std::string clockTime(const std::string& stamp) {
  auto t = stamp.find('T');
  return t == std::string::npos ? std::string() : stamp.substr(t + 1, 8);
}

void showFreshIdentity(setupPublicStatus& status) {
  if (!freshEnrollmentActive.load()) return;
  auto cloud = cloudConfig();
  if (!cloud) return;
  status.NodeID = cloud->NodeID;
  status.WalletState = cloud->WalletState;
  status.MaskedEmail = cloud->MaskedEmail;
  if (status.MaskedEmail.empty() && !cloud->OwnerEmail.empty()) {
    status.MaskedEmail = maskOwnerEmail(cloud->OwnerEmail);
  }
}

void publish(const std::string& message) {
  std::lock_guard lock(setupStatusLock);
  (void)createPrivateFolders(setupStateDir());

  setupPublicStatus status = setupDefaultStatus();
  if (auto bytes = readFileCapped(setupStatusPath(), setupStatusReadLimit)) {
    // A damaged document gives what it holds before the damage; the write
    // below replaces it with a whole one.
    (void)decodeSetupStatus(*bytes, status);
  }

  const std::string now = rfc3339(std::chrono::system_clock::now());
  status.UpdatedUTC = now;
  status.Message = message;
  setupStageStep step = setupStageForMessage(message);
  if (step.Stage > status.Stage) status.Stage = step.Stage;
  if (!step.Phase.empty()) status.Phase = std::string(step.Phase);
  if (status.Stage < 1) status.Stage = 1;

  status.History.push_back(clockTime(now) + "  " + message);
  if (status.History.size() > setupHistoryLimit) {
    status.History.erase(status.History.begin(),
                         status.History.end() - static_cast<std::ptrdiff_t>(setupHistoryLimit));
  }
  showFreshIdentity(status);

  (void)writeFileAtomic(setupStatusPath(), setupScratchSuffix, encodeSetupStatus(status));
}

}  // namespace

void publishSetupStatus(const std::string& message) noexcept {
  try {
    publish(message);
  } catch (...) {
    // Progress must go on whatever happens to its copy in the status.
  }
}

}  // namespace tarvo
