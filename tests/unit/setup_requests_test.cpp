// The installer's handling of the window's requests and the reset of a session.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "coordinator/cloud_state.hpp"
#include "foundation/agent_log.hpp"
#include "foundation/paths.hpp"
#include "setup_ui/setup_channel.hpp"
#include "setup_ui/setup_requests.hpp"
#include "support/temp_root.hpp"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Progress lines are caught where they would reach the status document; the
// status report is a fake. No identity is stored, so a call that gets as far
// as the coordinator fails with the missing identity's text.
class SetupRequests : public testing::TempRoot {
 protected:
  // The base set-up runs first, so that stateDir() is asked for after it and the folder exists
  // before a test writes a request.
  void SetUp() override {
    TempRoot::SetUp();
    fs::create_directories(stateDir());
    // replaceForTests hands back the function it displaces, and TearDown puts that one back. The
    // lambda holds this, so it must not stay installed after the fixture is gone.
    savedPublisher = progressPublisher.replaceForTests(
        [this](const std::string& message) { published.push_back(message); });
    // The report is read when the call comes, so a test can still assign statusReport after SetUp.
    savedStatusText = setupStatusText.replaceForTests([this] { return statusReport; });
    ::testing::internal::CaptureStdout();
  }
  // Taking the captured text also ends the capture, which gtest needs before the next test can
  // start its own.
  void TearDown() override {
    (void)::testing::internal::GetCapturedStdout();
    progressPublisher.replaceForTests(savedPublisher);
    setupStatusText.replaceForTests(savedStatusText);
    TempRoot::TearDown();
  }

  static void request(std::string_view name, const std::string& content) {
    spit(setupRequestPath(name), content);
  }

  // Asks for the real error instead of repeating its wording. It reads error() unchecked, so it
  // holds only while no identity is stored.
  static std::string noIdentity() { return cloudConfig().error().text; }

  std::vector<std::string> published;
  std::string statusReport = "Tarvo Node Service is NOT installed.";
  decltype(progressPublisher)::Function savedPublisher;
  decltype(setupStatusText)::Function savedStatusText;
};

// The sixteen-byte limit does not count the byte order mark: the 19-byte file with mark and
// sixteen digits still reaches the six-digit rule, while seventeen digits are refused before it.
// White space is trimmed before the mark is taken off, so a space right behind the mark stays and
// spoils six good digits.
TEST_F(SetupRequests, OneTimePasswordIsTrimmedAndBoundedBeforeItIsVerified) {
  const std::string sixDigitsFail = "OTP must contain exactly 6 digits";
  std::string binary(10 * 1024 * 1024, '\0');
  // As 131 is odd, each run of 256 bytes holds every byte value once. The first byte is 7 and the
  // last 132, neither of them white space, so trimming cannot shorten the content.
  for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 131 + 7);
  struct Case {
    std::string name;
    std::string content;
    std::string outcome;
  };
  // The six-digit rule is the coordinator call's own first check; passing
  // it shows in the missing identity's text.
  const Case cases[] = {
      {"mark, digits, line break",
       "\xEF\xBB\xBF"
       "123456\n",
       noIdentity()},
      {"white space around", " \t123456 \r\n", noIdentity()},
      {"white space inside the mark", "\xEF\xBB\xBF 123456", sixDigitsFail},
      {"empty", "", sixDigitsFail},
      {"sixteen bytes", "1234567890123456", sixDigitsFail},
      {"sixteen bytes after the mark",
       "\xEF\xBB\xBF"
       "1234567890123456",
       sixDigitsFail},
      {"seventeen bytes", "12345678901234567", "invalid OTP input"},
      {"cut UTF-8 sequence", "12345\xE0", sixDigitsFail},
      {"ten mebibytes of binary", binary, "invalid OTP input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, and a line left from the case before would break the comparison
    // of the whole list.
    published.clear();
    request("verify-otp", c.content);
    processSetupRequests();
    EXPECT_EQ(published, std::vector<std::string>{"OTP_NOT_ACCEPTED: " + c.outcome});
    // A refused password is used up as well, so it is not tried again on the next pass.
    EXPECT_FALSE(fs::exists(setupRequestPath("verify-otp")));
  }
}

// The files are written as refresh, verify-otp, resend-email but answered in the reverse order, so
// the order comes from processSetupRequests and not from the time of writing.
TEST_F(SetupRequests, PendingRequestsAreConsumedOnceInTheirOrder) {
  // Each kind of line break becomes one " | ": a lone \n, a lone \r, and \r\n as a pair. The blank
  // line therefore shows as two separators with nothing between them.
  statusReport = "Service: TarvoRealNodeV13\nStatus: Running\r\n\r\nLast heartbeat\rend";
  request("refresh", "2026-12-14T09:37:34Z");
  request("verify-otp", "12345678901234567");
  // What a resend request contains does not matter; even ten mebibytes that are not UTF-8 lead to
  // the coordinator call.
  request("resend-email", std::string(10 * 1024 * 1024, '\xff'));
  processSetupRequests();
  EXPECT_EQ(published, (std::vector<std::string>{
                           "EMAIL_RESEND_NOT_COMPLETED: " + noIdentity(),
                           "OTP_NOT_ACCEPTED: invalid OTP input",
                           "STATUS_REFRESHED: Service: TarvoRealNodeV13 | Status: Running |  | "
                           "Last heartbeat | end",
                       }));
  for (const char* name : {"refresh", "verify-otp", "resend-email"}) {
    EXPECT_FALSE(fs::exists(setupRequestPath(name))) << name;
  }

  published.clear();
  processSetupRequests();
  EXPECT_EQ(published, std::vector<std::string>{});
}

TEST_F(SetupRequests, ARequestThatCannotBeDeletedIsNotActedOn) {
  for (const char* name : {"refresh", "resend-email", "verify-otp"}) {
    // A folder that is not empty stands where the file should be, so a plain remove fails. Acting
    // on a request that stays in place would repeat it on each pass.
    fs::create_directories(setupRequestPath(name) + "/stuck");
  }
  processSetupRequests();
  EXPECT_EQ(published, std::vector<std::string>{});
}

class SetupSessionReset : public testing::TempRoot {};

TEST_F(SetupSessionReset, DeletesTheSessionFilesAndKeepsPendingRequests) {
  const std::vector<std::string> session = {
      setupStatusPath(),
      setupStatusPath() + ".new",
      setupReadyMarkerPath(),
      setupRequestPath("owner-email"),
      setupRequestPath("setup-closed"),
      setupRequestPath("setup-language"),
  };
  // These survive a reset, among them the .new file beside owner-email, although owner-email
  // itself goes.
  const std::vector<std::string> kept = {
      setupRequestPath("verify-otp"),
      setupRequestPath("resend-email"),
      setupRequestPath("refresh"),
      setupRequestPath("owner-email") + ".new",
      agentLogPath(),
  };
  for (const auto& path : session) spit(path, "x");
  for (const auto& path : kept) spit(path, "x");

  ASSERT_TRUE(resetSetupSessionState());
  for (const auto& path : session) EXPECT_FALSE(fs::exists(path)) << path;
  for (const auto& path : kept) EXPECT_TRUE(fs::exists(path)) << path;

  // Nothing left to delete is no error; a missing folder is made.
  fs::remove_all(stateDir());
  ASSERT_TRUE(resetSetupSessionState());
  EXPECT_TRUE(fs::is_directory(stateDir()));
}

// The three paths show the order: the status document is already gone, owner-email fails, and
// setup-language behind it is not touched.
TEST_F(SetupSessionReset, StopsAtTheFirstFileThatCannotBeDeleted) {
  spit(setupStatusPath(), "x");
  fs::create_directories(setupRequestPath("owner-email") + "/stuck");
  spit(setupRequestPath("setup-language"), "th");

  auto reset = resetSetupSessionState();
  ASSERT_FALSE(reset);
  // Only the start is compared, since the rest of the text comes from the failed removal itself.
  EXPECT_TRUE(reset.error().text.starts_with("reset setup session state: remove " +
                                             setupRequestPath("owner-email") + ": "))
      << reset.error().text;
  ASSERT_NE(reset.error().cause, nullptr);
  EXPECT_FALSE(fs::exists(setupStatusPath()));
  EXPECT_TRUE(fs::exists(setupRequestPath("setup-language")));
}

}  // namespace
}  // namespace tarvo
