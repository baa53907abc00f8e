// The status document as the installer publishes it and the window reads it.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "coordinator/cloud_state.hpp"
#include "foundation/json_read.hpp"
#include "setup_ui/setup_channel.hpp"
#include "setup_ui/setup_status.hpp"
#include "setup_ui/status_publish.hpp"
#include "support/cloud_store_root.hpp"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

class StatusPublish : public testing::CloudStoreRoot {
 protected:
  // The flag is a global that outlives the fixture; left on, it would make later tests look for a
  // stored identity.
  void TearDown() override {
    freshEnrollmentActive = false;
    CloudStoreRoot::TearDown();
  }

  // Reads with the strict decoder, so each use also proves that the file on disk is one whole,
  // well-typed document.
  static setupPublicStatus published() {
    setupPublicStatus status;
    EXPECT_TRUE(decodeSetupStatus(slurp(setupStatusPath()), status)) << slurp(setupStatusPath());
    return status;
  }

  // Writes the document directly, without the history line and the stage rule that
  // publishSetupStatus would add.
  static void writeStatus(const setupPublicStatus& status) {
    spit(setupStatusPath(), encodeSetupStatus(status));
  }

  static std::vector<std::string> messagesOf(const std::vector<std::string>& history) {
    std::vector<std::string> messages;
    for (const auto& line : history)
      messages.push_back(line.substr(std::min<std::size_t>(10, line.size())));
    return messages;
  }
};

TEST_F(StatusPublish, FirstLineStartsTheDocumentAtStageOne) {
  // Without the folder the first line must create it as well as the document.
  fs::remove_all(stateDir());
  publishSetupStatus("กำลังเปิดหน้าติดตั้ง Tarvo Node…");

  std::string text = slurp(setupStatusPath());
  EXPECT_TRUE(text.starts_with("{\n  \"updated_utc\": \"")) << text;
  // The .new name is used while writing; none may be left behind after a publish that worked.
  EXPECT_FALSE(fs::exists(setupStatusPath() + ".new"));
  // The ordered form keeps the keys as they stand in the file, so their order can be compared too.
  auto document = json::OrderedJson::parse(text);
  std::vector<std::string> keys;
  for (const auto& [key, value] : document.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"updated_utc", "message", "node_id", "masked_email",
                                            "wallet_state", "stage", "phase", "history"}));

  setupPublicStatus status = published();
  EXPECT_EQ(status.Stage, 1);
  EXPECT_EQ(status.Phase, "running");
  EXPECT_EQ(status.Message, "กำลังเปิดหน้าติดตั้ง Tarvo Node…");
  EXPECT_TRUE(std::regex_match(status.UpdatedUTC, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << status.UpdatedUTC;
  // The history line carries the same moment as the document.
  ASSERT_EQ(status.History.size(), 1u);
  // Characters 11 to 18 of the UTC time are its clock part: "2026-12-14T09:37:34Z" gives
  // "09:37:34".
  EXPECT_EQ(status.History[0], status.UpdatedUTC.substr(11, 8) + "  " + status.Message);
}

TEST_F(StatusPublish, StageNeverGoesDownAndPhaseFollowsTheLastLineThatHasOne) {
  struct Step {
    std::string line;
    std::int64_t stage;
    std::string phase;
  };
  // The rows build on each other through the document on disk, so their order matters. STEP 3
  // after STEP 8 leaves stage 8. NODE_READY has no phase, so the error before it stays until
  // SUBSTAGE sets running again. After READY, STEP 1 keeps stage 9 but still turns the phase back
  // to running.
  const Step steps[] = {
      {"STEP 2/9: กำลังติดตั้ง Tarvo Node Agent...", 2, "running"},
      {"STEP 8/9: กำลังตรวจสอบ Service, Node ID, Wallet และ Heartbeat อัตโนมัติ...", 8, "running"},
      {"STEP 3/9: กำลังเริ่มบริการ Node Agent...", 8, "running"},
      {"AUTOMATIC_ACCEPTANCE_FAILED: pre-restart heartbeat is unavailable", 8, "error"},
      {"NODE_READY: authenticated heartbeat and public job policy confirmed.", 8, "error"},
      {"SUBSTAGE: configuring_acl", 8, "running"},
      {"STEP 6/9: กำลังรอการยืนยันอีเมล — กดลิงก์หรือกรอก OTP ได้ทันที", 8, "waiting"},
      {"READY: ติดตั้งและลงทะเบียนสำเร็จ", 9, "ready"},
      {"STEP 1/9: กำลังตรวจสอบเครื่อง...", 9, "running"},
  };
  for (const auto& step : steps) {
    publishSetupStatus(step.line);
    setupPublicStatus status = published();
    EXPECT_EQ(status.Stage, step.stage) << step.line;
    EXPECT_EQ(status.Phase, step.phase) << step.line;
    EXPECT_EQ(status.Message, step.line);
  }
  // Only a missing document starts over.
  fs::remove(setupStatusPath());
  // The stage was 9 before the removal. This line names none, so the 1 is the default of a new
  // document.
  publishSetupStatus("SUBSTAGE: again");
  EXPECT_EQ(published().Stage, 1);
}

TEST_F(StatusPublish, HistoryKeepsTheLastEightyLines) {
  setupPublicStatus old = setupDefaultStatus();
  old.Stage = 5;
  for (int i = 1; i <= 200; ++i) old.History.push_back("10:00:00  line " + std::to_string(i));
  writeStatus(old);

  publishSetupStatus("line 201");
  std::vector<std::string> expected;
  for (int i = 122; i <= 201; ++i) expected.push_back("line " + std::to_string(i));
  EXPECT_EQ(messagesOf(published().History), expected);

  publishSetupStatus("line 202");
  expected.erase(expected.begin());
  expected.push_back("line 202");
  EXPECT_EQ(messagesOf(published().History), expected);
  // Neither line names a stage, so the 5 from the written document is carried through both
  // rewrites.
  EXPECT_EQ(published().Stage, 5);
}

// Publishing reads more leniently than decodeSetupStatus: it keeps what can be read of a damaged
// document and writes a whole one back, so progress is not lost.
TEST_F(StatusPublish, DamagedDocumentGivesWhatItHoldsAndIsRepaired) {
  struct Case {
    std::string name;
    std::string document;
    std::int64_t stage;
    std::string phase;
    std::string nodeID;
    std::vector<std::string> history;  // messages before the new line
  };
  // A cut drops only the unfinished item: "sec" goes, "first" and stage 6 stay. A value of the
  // wrong type falls back to its default, but a number inside the history keeps its place as an
  // empty entry. Keys match in any letter case, and the stage nested under "extra" is not taken
  // for the real one. In the binary case the s suffix keeps the leading zero byte, which would
  // otherwise end the string.
  const Case cases[] = {
      {"cut off inside the history",
       R"({"updated_utc": "2026-12-14T09:37:34Z", "message": "m", "node_id": "tarvo-node-kept",)"
       R"( "masked_email": "", "wallet_state": "", "stage": 6, "phase": "waiting",)"
       R"( "history": ["09:37:33  first", "09:37:34  sec)",
       6,
       "waiting",
       "tarvo-node-kept",
       {"first"}},
      {"cut off before the stage",
       R"({"node_id": "tarvo-node-kept", "history": ["09:00:00  a"], "sta)",
       1,
       "running",
       "tarvo-node-kept",
       {"a"}},
      {"a value of the wrong type",
       R"({"stage": "seven", "phase": "error", "node_id": 5, "history": ["09:00:00  a", 7,)"
       R"( "09:00:01  b"]})",
       1,
       "error",
       "",
       {"a", "", "b"}},
      {"other keys and letter cases",
       R"({"Stage": 7, "PHASE": "waiting", "extra": {"stage": 2, "history": [1]},)"
       R"( "History": ["09:00:00  a"], "node_ID": "tarvo-node-x"})",
       7,
       "waiting",
       "tarvo-node-x",
       {"a"}},
      {"not an object", R"(["stage", 9])", 1, "running", "", {}},
      {"binary bytes", "\x00\xff\xfe{\"stage\": 9}"s, 1, "running", "", {}},
      {"empty", "", 1, "running", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    spit(setupStatusPath(), c.document);
    publishSetupStatus("RESENDS_REMAINING: 9");  // moves neither stage nor phase

    setupPublicStatus status;
    std::string text = slurp(setupStatusPath());
    // ASSERT stops here, because the comparisons below mean nothing if the repaired document does
    // not decode.
    ASSERT_TRUE(decodeSetupStatus(text, status)) << text;
    EXPECT_EQ(status.Stage, c.stage);
    EXPECT_EQ(status.Phase, c.phase);
    EXPECT_EQ(status.NodeID, c.nodeID);
    std::vector<std::string> history;
    for (const auto& line : c.history) history.push_back(line);
    history.push_back("RESENDS_REMAINING: 9");
    std::vector<std::string> messages;
    for (const auto& line : status.History) {
      // The entry that stood for the number 7 may have no time in front, so anything shorter than
      // ten characters counts as empty.
      messages.push_back(line.size() >= 10 ? line.substr(10) : std::string());
    }
    EXPECT_EQ(messages, history);
  }
}

TEST_F(StatusPublish, FreshEnrollmentShowsTheStoredIdentity) {
  setupPublicStatus old = setupDefaultStatus();
  old.NodeID = "tarvo-node-previous";
  old.MaskedEmail = "p***@example.com";
  old.WalletState = "pending_wallet";
  writeStatus(old);

  // No fresh enrollment yet: the document keeps what it holds.
  cloudState identity;
  identity.NodeID = "tarvo-node-0123456789abcdef01234567";
  identity.Token = std::string(64, 'a');
  identity.OwnerEmail = "owner@example.com";
  identity.MaskedEmail = "o***@example.com";
  identity.WalletState = "linked";
  ASSERT_TRUE(saveCloud(identity));
  // The identity is stored by now, but the flag is still off, so the values of the previous
  // document stay.
  publishSetupStatus("SUBSTAGE: a");
  EXPECT_EQ(published().NodeID, "tarvo-node-previous");
  EXPECT_EQ(published().WalletState, "pending_wallet");

  freshEnrollmentActive = true;
  publishSetupStatus("SUBSTAGE: b");
  EXPECT_EQ(published().NodeID, identity.NodeID);
  EXPECT_EQ(published().MaskedEmail, "o***@example.com");
  EXPECT_EQ(published().WalletState, "linked");

  // Without a masked form the stored address is masked here; empty values
  // are shown as empty.
  identity.MaskedEmail = "";
  identity.WalletState = "";
  identity.OwnerEmail = "Zed@Example.org";
  ASSERT_TRUE(saveCloud(identity));
  publishSetupStatus("SUBSTAGE: c");
  EXPECT_EQ(published().MaskedEmail, "z***@example.org");
  EXPECT_EQ(published().WalletState, "");

  identity.OwnerEmail = "";
  ASSERT_TRUE(saveCloud(identity));
  publishSetupStatus("SUBSTAGE: d");
  // With no address stored the field is emptied; the mask from the line before must not linger.
  EXPECT_EQ(published().MaskedEmail, "");
  EXPECT_EQ(published().NodeID, identity.NodeID);
}

// The flag is on in both halves. First no identity file exists, then one that cannot be parsed;
// neither may blank the node ID already shown.
TEST_F(StatusPublish, FreshEnrollmentWithoutAReadableIdentityKeepsTheDocument) {
  setupPublicStatus old = setupDefaultStatus();
  old.NodeID = "tarvo-node-previous";
  writeStatus(old);
  freshEnrollmentActive = true;
  publishSetupStatus("SUBSTAGE: a");
  EXPECT_EQ(published().NodeID, "tarvo-node-previous");

  spit(cloudFile(), "{ damaged");
  publishSetupStatus("SUBSTAGE: b");
  EXPECT_EQ(published().NodeID, "tarvo-node-previous");
}

TEST_F(StatusPublish, FailedWriteLeavesThePreviousDocumentWhole) {
  publishSetupStatus("STEP 2/9: before");
  std::string before = slurp(setupStatusPath());
  // A folder with content takes the place of the .new file, so the new text cannot be written
  // there.
  fs::create_directories(setupStatusPath() + ".new/blocked");
  publishSetupStatus("STEP 3/9: lost");
  // The old document is replaced only once the new one is complete, so it stays byte for byte the
  // same and the window can go on reading it.
  EXPECT_EQ(slurp(setupStatusPath()), before);

  fs::remove_all(setupStatusPath() + ".new");
  publishSetupStatus("STEP 3/9: next");
  // A lost line does no lasting harm: the next publish starts from the stage 2 document and moves
  // it on to 3.
  EXPECT_EQ(published().Stage, 3);
}

TEST_F(StatusPublish, TextThatIsNotUTF8IsStillPublished) {
  publishSetupStatus("OTP_NOT_ACCEPTED: \xE0\x80 broken");
  setupPublicStatus status = published();
  // E0 must be followed by a byte from A0 to BF, so 80 does not continue it. Each of the two bytes
  // is replaced on its own by U+FFFD, which is EF BF BD. The prefix is untouched and still gives
  // the error phase.
  EXPECT_EQ(status.Message, "OTP_NOT_ACCEPTED: \xEF\xBF\xBD\xEF\xBF\xBD broken");
  EXPECT_EQ(status.Phase, "error");
}

// A publish reads the document, adds a line and writes it back. If two of them overlapped, the
// later write would drop the line of the other.
TEST_F(StatusPublish, ConcurrentLinesAreAllKept) {
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    // The number is captured by value, since the loop changes w while the thread runs.
    writers.emplace_back([w] {
      for (int i = 0; i < 40; ++i) {
        publishSetupStatus("SUBSTAGE: writer " + std::to_string(w) + " line " + std::to_string(i));
      }
    });
  }
  for (auto& writer : writers) writer.join();
  std::vector<std::string> messages = messagesOf(published().History);
  for (int w = 0; w < 2; ++w) {
    // Two writers with 40 lines each fill the history of eighty exactly; more lines would push the
    // first ones out. How the two mix is left open, so each line is only searched for.
    for (int i = 0; i < 40; ++i) {
      std::string line = "SUBSTAGE: writer " + std::to_string(w) + " line " + std::to_string(i);
      EXPECT_NE(std::find(messages.begin(), messages.end(), line), messages.end()) << line;
    }
  }
}

TEST(SetupStatusDecode, OnlyAWholeWellTypedObjectDecodes) {
  // Null and unknown keys are accepted, and -2 passes because the decoder checks the type and not
  // the range. 3.0 is refused as it is not written as an integer, and the twenty-digit number does
  // not fit into 64 bits. A second object behind the first is refused as well.
  const std::pair<std::string, bool> cases[] = {
      {R"({})", true},
      {R"({"stage": 3, "history": null, "phase": null, "unknown": [1, {"a": 2}]})", true},
      {R"({"stage": 3.0})", false},
      {R"({"stage": 99999999999999999999})", false},
      {R"({"stage": -2})", true},
      {R"({"history": "one line"})", false},
      {R"({"message": true})", false},
      {R"([])", false},
      {R"("text")", false},
      {R"({"stage": 1} {"stage": 2})", false},
      {R"({"stage": 1)", false},
      {"", false},
  };
  for (const auto& [document, ok] : cases) {
    // A new status for each row, so nothing decoded from one document can carry over to the next.
    setupPublicStatus status;
    EXPECT_EQ(static_cast<bool>(decodeSetupStatus(document, status)), ok) << document;
  }
}

}  // namespace
}  // namespace tarvo
