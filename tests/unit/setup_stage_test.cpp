// The stage and phase that each progress line of an installation stands for.
#include <gtest/gtest.h>

#include <string>

#include "setup_ui/stage_mapping.hpp"

namespace tarvo {
namespace {

// Each line is judged alone, with no memory of the lines before it. Keeping the highest stage and
// the last phase is left to publishSetupStatus, which has its own tests.
TEST(SetupStageMapping, EveryKindOfProgressLine) {
  struct Case {
    std::string line;
    // Zero means that the line names no stage. Stage and phase are independent: "SUBSTAGE:
    // starting_windows_service" gives 0 and running, so work goes on at the stage already reached,
    // and a SUBSTAGE_FAILED line gives 0 and error, so the failure shows at the stage where it
    // happened.
    int stage;
    std::string phase;  // empty: unchanged
  };
  // Several rows guard against matching a word too eagerly. LOCAL_COMPONENTS_READY is stage 3 and
  // NODE_READY changes nothing, though both contain READY; only the rows that begin with READY, in
  // either letter case, give stage 9. MODEL_NOT_QUALIFIED stays running in spite of "failed" in
  // its text, while "installation failed" is an error. SUBSTAGE_FAILED for waiting_for_ollama is
  // an error and not waiting. Among the STEP rows step 6 alone waits for the user, and a bare
  // "STEP 9/9" moves nothing.
  const Case cases[] = {
      // Opening the window and waiting for the e-mail.
      {"กำลังเปิดหน้าติดตั้ง Tarvo Node…", 1, "running"},
      {"STEP 1/9: กรุณากรอกอีเมล Tarvo ในหน้าติดตั้ง แล้วกด เริ่มติดตั้ง", 1, "running"},
      {"OWNER_EMAIL_NOT_ACCEPTED: กรุณาตรวจสอบรูปแบบอีเมลแล้วลองอีกครั้ง", 0, "error"},
      // The installation driver.
      {"STEP 1/9: กำลังตรวจสอบเครื่อง...", 1, "running"},
      {"FRESH_NODE_ID_REQUESTED: previous installation data retired; fresh state at /x", 0, ""},
      {"STEP 2/9: กำลังติดตั้ง Tarvo Node Agent...", 2, "running"},
      {"SUBSTAGE: starting_windows_service", 0, "running"},
      {"SUBSTAGE_OK: starting_windows_service", 0, "running"},
      {"SUBSTAGE_FAILED: starting_windows_service: sc.exe failed: access denied", 0, "error"},
      {"STEP 3/9: กำลังเริ่มบริการ Node Agent...", 3, "running"},
      {"SUBSTAGE_FAILED: waiting_for_ollama: ollama did not answer", 0, "error"},
      {"กำลังตรวจสอบและดาวน์โหลด Qwen ที่จำเป็น...", 0, ""},
      {"SUBSTAGE_OK: pulling_and_testing_models (qwen3:4b-instruct, tarvo-llm:3b)", 0, "running"},
      {"STEP 4/9: กำลังเชื่อมต่อ Tarvo Coordinator...", 4, "running"},
      {"LOCAL_COMPONENTS_READY: Service runs at boot with no PowerShell window.", 3, "running"},
      {"TARVO_ACCOUNT_PAIRING_REQUESTED: confirm the Node in the browser. Installer will monitor "
       "automatically.",
       4, "running"},
      {"REMOTE_ENROLLMENT_PENDING_SERVER_SETUP: no admin credentials are embedded.", 0, ""},
      {"INSTALLATION_FAILED: legacy Node service x detected", 0, "error"},
      // Models: never an error, whatever the words after the prefix.
      {"MODEL_POLICY_EXCLUDED: tarvo-llm:70b needs >=49152 MB VRAM", 0, "running"},
      {"MODEL_SKIPPED: qwen3:8b could not be downloaded: pull failed", 0, "running"},
      {"MODEL_NOT_QUALIFIED: qwen3:8b failed local inference: timeout", 0, "running"},
      {"MODEL_QUALIFIED: qwen3:4b-instruct passed local inference and may be advertised.", 0,
       "running"},
      // Enrollment.
      {"STEP 5/9: ส่งลิงก์ยืนยันไปที่ o***@example.com แล้ว", 5, "running"},
      {"STEP 6/9: กำลังรอการยืนยันอีเมล — ลิงก์ใช้ได้ 24 ชั่วโมง", 6, "waiting"},
      {"RESENDS_REMAINING: 10", 0, ""},
      {"EMAIL_RESENT: Check o***@example.com. Resends remaining: 9.", 5, "running"},
      {"EMAIL_RESEND_NOT_COMPLETED: please wait 60 seconds before resending", 0, "error"},
      {"CHECK_EMAIL: look for the link", 6, "waiting"},
      {"AWAITING_EMAIL", 6, "waiting"},
      {"OTP_NOT_ACCEPTED: incorrect OTP; attempts remaining: 9", 0, "error"},
      {"OTP_NOT_ACCEPTED: invalid OTP input", 0, "error"},
      {"STEP 7/9: กำลังตรวจสอบ Tarvo Wallet...", 7, "running"},
      {"WALLET_CHECK: pending", 7, "running"},
      {"EMAIL_VERIFIED: Node ownership confirmed and Coordinator registration completed.", 0, ""},
      // Readiness and acceptance.
      {"The email proof is valid for 24 hours. Up to 10 resends and 10 wrong OTP attempts are "
       "allowed.",
       0, ""},
      {"STEP 8/9: Wallet ผูกกับ Node แล้ว กำลังตรวจ Service และ Heartbeat...", 8, "running"},
      {"SERVICE_NOT_RUNNING: check Windows Services; do not reinstall or create another Node.", 0,
       "error"},
      {"NODE_READY: server enrollment, Wallet and public job policy confirmed.", 0, ""},
      {"SETUP_NOT_YET_READY: Email verification or cloud readiness was not confirmed within this "
       "window. Check the verification email and Odoo Node status; do not reinstall the Agent.",
       0, ""},
      {"AUTOMATIC_ACCEPTANCE_PASS: Service restart, Node identity and authenticated reconnect "
       "passed.",
       8, "running"},
      {"AUTOMATIC_ACCEPTANCE_FAILED: pre-restart heartbeat is unavailable", 0, "error"},
      {"READY: ติดตั้งและลงทะเบียนสำเร็จ", 9, "ready"},
      {"ready: done", 9, "ready"},
      {"NOT READY: x", 0, ""},
      {"STATUS_REFRESHED: Service: TarvoRealNodeV13 | Status: Running", 0, ""},
      // Words in lower case count, steps as written.
      {"installation failed", 0, "error"},
      {"step 4/9: lower case", 4, "running"},
      {"STEP 9/9", 0, ""},
      {"", 0, ""},
  };
  for (const auto& c : cases) {
    // The result is a plain pair of values, so no status document or folder is needed here and the
    // rows could stand in any order.
    setupStageStep step = setupStageForMessage(c.line);
    // EXPECT lets the remaining rows run after a mismatch, and the printed line tells which row it
    // was. A new kind of progress line needs a row of its own, because a line that matches nothing
    // gives 0 and an empty phase without any error.
    EXPECT_EQ(step.Stage, c.stage) << c.line;
    // An unchanged phase has to come back empty. If "running" came back instead, a line such as
    // RESENDS_REMAINING would wipe out an error or a wait that the window is showing.
    EXPECT_EQ(step.Phase, c.phase) << c.line;
  }
}

}  // namespace
}  // namespace tarvo
