#include "installer/owner_prompt.hpp"

#include <thread>

#include "foundation/files.hpp"
#include "foundation/owner_email.hpp"
#include "platform/text.hpp"
#include "setup_ui/setup_channel.hpp"
#include "setup_ui/setup_languages.hpp"
#include "setup_ui/status_publish.hpp"

namespace tarvo {

std::atomic<int> setupLanguageSelected{0};

namespace {

using namespace std::chrono_literals;

// An address is at most 254 bytes; a language code a few. Anything longer is
// refused without reading it all.
constexpr std::size_t requestReadCap = 4096;
constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";

void adoptLanguage() {
  auto code = readFileCapped(setupRequestPath(setupRequestLanguage), requestReadCap);
  if (!code) return;
  setupLanguageSelected = static_cast<int>(setupLanguageIndex(trimSpace(*code)));
}

}  // namespace

Result<std::string> promptOwnerEmail() {
  return promptOwnerEmailFor(24h);
}

Result<std::string> promptOwnerEmailFor(std::chrono::milliseconds patience) {
  publishSetupStatus("STEP 1/9: กรุณากรอกอีเมล Tarvo ในหน้าติดตั้ง แล้วกด เริ่มติดตั้ง");
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < deadline) {
    if (fileExists(setupRequestPath(setupRequestClosed))) {
      (void)removeFileIfPresent(setupRequestPath(setupRequestClosed));
      return fail("setup window was closed before an owner email was supplied");
    }
    const std::string request = setupRequestPath(setupRequestOwnerEmail);
    auto bytes = readFileCapped(request, requestReadCap);
    if (!bytes) {
      std::this_thread::sleep_for(250ms);
      continue;
    }
    (void)removeFileIfPresent(request);
    adoptLanguage();
    std::string_view text = *bytes;
    if (text.size() > 2 && text.starts_with(byteOrderMark)) text.remove_prefix(3);
    std::string email = normalizeOwnerEmail(text);
    if (bytes->size() < requestReadCap && validOwnerEmail(email)) return email;
    publishSetupStatus("OWNER_EMAIL_NOT_ACCEPTED: กรุณาตรวจสอบรูปแบบอีเมลแล้วลองอีกครั้ง");
    std::this_thread::sleep_for(300ms);
  }
  return fail("owner email was not supplied within 24 hours");
}

}  // namespace tarvo
