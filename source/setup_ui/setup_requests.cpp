#include "setup_ui/setup_requests.hpp"

#include <string_view>

#include "coordinator/enrollment.hpp"
#include "foundation/agent_log.hpp"
#include "foundation/files.hpp"
#include "platform/text.hpp"
#include "setup_ui/setup_channel.hpp"

namespace tarvo {

Hook<std::string()> setupStatusText;

namespace {

constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";
constexpr std::size_t maxOTPBytes = 16;

// True when the request was pending and is now gone. One that cannot be
// deleted is left alone rather than acted on again at every tick.
bool consume(std::string_view name) {
  auto removed = removeFileIfPresent(setupRequestPath(name));
  return removed && *removed;
}

std::string oneLine(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') {
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += " | ";
    } else {
      out += text[i];
    }
  }
  return out;
}

void handleResend() {
  if (!consume(setupRequestResendEmail)) return;
  if (auto resent = resendEnrollmentEmail(); !resent) {
    progress("EMAIL_RESEND_NOT_COMPLETED: %s", resent.error().text);
  }
}

void handleVerifyOTP() {
  const std::string path = setupRequestPath(setupRequestVerifyOTP);
  // One byte more than the limit tells a longer file from one that fits.
  auto bytes = readFileCapped(path, setupRequestReadLimit + 1);
  if (!bytes) return;
  if (!consume(setupRequestVerifyOTP)) return;
  std::string_view code = trimSpace(*bytes);
  if (code.starts_with(byteOrderMark)) code.remove_prefix(byteOrderMark.size());
  if (bytes->size() > setupRequestReadLimit || code.size() > maxOTPBytes) {
    progress("OTP_NOT_ACCEPTED: invalid OTP input");
    return;
  }
  if (auto verified = verifyEnrollmentOTP(std::string(code)); !verified) {
    progress("OTP_NOT_ACCEPTED: %s", verified.error().text);
  }
}

void handleRefresh() {
  if (!consume(setupRequestRefresh)) return;
  std::string report = setupStatusText.bound() ? setupStatusText() : std::string();
  progress("STATUS_REFRESHED: %s", oneLine(report));
}

}  // namespace

void processSetupRequests() {
  handleResend();
  handleVerifyOTP();
  handleRefresh();
}

Status resetSetupSessionState() {
  if (auto created = createPrivateFolders(setupStateDir()); !created) return created;
  const std::string leftovers[] = {
      setupStatusPath(),
      setupStatusPath() + std::string(setupScratchSuffix),
      setupReadyMarkerPath(),
      setupRequestPath(setupRequestOwnerEmail),
      setupRequestPath(setupRequestClosed),
      setupRequestPath(setupRequestLanguage),
  };
  for (const auto& path : leftovers) {
    if (auto removed = removeFileIfPresent(path); !removed) {
      return fail(wrap(removed.error(), "reset setup session state"));
    }
  }
  return {};
}

}  // namespace tarvo
