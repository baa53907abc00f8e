#include "setup_ui/stage_mapping.hpp"

#include <initializer_list>
#include <string>

#include "platform/text.hpp"

namespace tarvo {

namespace {

// The owner-facing opening line is Thai, so it is matched as written.
constexpr std::string_view openingWords = "กำลังเปิดหน้าติดตั้ง";

bool containsAny(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view word : words) {
    if (text.find(word) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

setupStageStep setupStageForMessage(std::string_view message) {
  const std::string upper = toUpper(message);
  if (upper.starts_with("READY:")) return {9, setupPhaseReady};
  if (upper.starts_with("MODEL_")) return {0, setupPhaseRunning};
  if (containsAny(upper, {"FAILED", "NOT_COMPLETED", "NOT_ACCEPTED", "SERVICE_NOT_RUNNING"})) {
    return {0, setupPhaseError};
  }
  if (containsAny(upper, {"STEP 8/9", "AUTOMATIC_ACCEPTANCE"})) return {8, setupPhaseRunning};
  if (containsAny(upper, {"STEP 7/9", "WALLET_CHECK"})) return {7, setupPhaseRunning};
  if (containsAny(upper, {"STEP 6/9", "CHECK_EMAIL", "AWAITING_EMAIL"})) {
    return {6, setupPhaseWaiting};
  }
  if (containsAny(upper, {"STEP 5/9", "EMAIL_RESENT"})) return {5, setupPhaseRunning};
  if (containsAny(upper, {"STEP 4/9", "PAIRING_REQUESTED"})) return {4, setupPhaseRunning};
  if (containsAny(upper, {"STEP 3/9", "LOCAL_COMPONENTS_READY"})) return {3, setupPhaseRunning};
  if (containsAny(upper, {"STEP 2/9"})) return {2, setupPhaseRunning};
  if (containsAny(upper, {"STEP 1/9"}) || message.find(openingWords) != std::string_view::npos) {
    return {1, setupPhaseRunning};
  }
  if (upper.starts_with("SUBSTAGE:") || upper.starts_with("SUBSTAGE_OK:")) {
    return {0, setupPhaseRunning};
  }
  return {};
}

}  // namespace tarvo
