#include "setup_ui/window_model.hpp"

#include "foundation/owner_email.hpp"
#include "platform/text.hpp"

namespace tarvo {

std::optional<std::string> setupAcceptedEmail(std::string_view typed) {
  std::string email = normalizeOwnerEmail(typed);
  if (!validOwnerEmail(email)) return std::nullopt;
  return email;
}

std::optional<std::string> setupAcceptedOTP(std::string_view typed) {
  std::string_view code = trimSpace(typed);
  if (code.size() != 6) return std::nullopt;
  for (char c : code) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return std::string(code);
}

}  // namespace tarvo
