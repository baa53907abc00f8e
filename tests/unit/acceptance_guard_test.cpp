// What the automatic acceptance check tells the owner when it cannot pass:
// each guard before the restart, a stop that fails, and an identity that
// changes between the restart and the reconnect. The service manager is a
// stand-in whose start writes the next heartbeat, so nothing here depends on
// timing.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "coordinator/cloud_state.hpp"
#include "foundation/paths.hpp"
#include "foundation/time_format.hpp"
#include "installer/readiness.hpp"
#include "service/local_heartbeat.hpp"
#include "support/fake_tools.hpp"

namespace tarvo {
namespace {

namespace fs = std::filesystem;

class AcceptanceGuards : public testing::FakeTools {
 protected:
  void SetUp() override {
    FakeTools::SetUp();
    fs::create_directories(stateDir());
    fs::create_directories(configDir());
  }

  static cloudState identity(const std::string& token, const std::string& wallet) {
    cloudState c;
    c.NodeID = "tarvo-node-0123456789abcdef01234567";
    c.Token = token;
    c.Approved = true;
    c.WalletState = wallet;
    c.OwnerEmail = "owner@example.com";
    c.MaskedEmail = "o***@example.com";
    c.ResendsRemaining = 10;
    c.ExpiresMinutes = 1440;
    return c;
  }

  static state heartbeat(const std::string& utc) {
    state record;
    record.Schema = "tarvo.node.heartbeat.v1";
    record.Version = "1.3";
    record.Mode = "managed_agent";
    record.UTC = utc;
    record.Computer = "TEST-PC";
    record.InstallID = "0123456789abcdef01234567";
    record.LogicalCPU = 8;
    record.Ollama = "ready";
    record.GPU = "not_detected";
    record.RemoteEnrolled = true;
    record.JobsEnabled = true;
    record.WalletProvider = "tarvo_wallet";
    record.WalletStatus = "linked";
    return record;
  }

  // A service manager whose service stops and starts as told; a start
  // writes a fresh ready heartbeat and, when given, another identity.
  void serviceManager(const std::string& stopBody, const std::string& identityAfterStart) {
    const fs::path status = root / "service.status";
    spit(status, "RUNNING");
    const fs::path next = root / "next-heartbeat.json";
    spit(next, serializeState(heartbeat("@NOW@")));
    std::string start = "echo RUNNING > '" + status.string() + "'; sed \"s/@NOW@/$(date -u " +
                        "+%Y-%m-%dT%H:%M:%SZ)/\" '" + next.string() + "' > '" + statePath() + "'";
    if (!identityAfterStart.empty()) {
      spit(root / "next-cloud.json", identityAfterStart);
      start += "; cp '" + (root / "next-cloud.json").string() + "' '" + cloudFile() + "'";
    }
    tool("sc.exe",
         "case \"$1\" in\n"
         "  query) echo \"        STATE              : 4  $(cat '" +
             status.string() +
             "')\";;\n"
             "  stop) " +
             stopBody + ";;\n  start) " + start + ";;\nesac");
  }
};

TEST_F(AcceptanceGuards, EachGuardTellsTheOwnerWhy) {
  const std::string now = rfc3339(std::chrono::system_clock::now());
  const std::string old = rfc3339(std::chrono::system_clock::now() - std::chrono::hours(2));
  struct Case {
    const char* name;
    std::string cloud;  // empty: none
    std::string beat;   // empty: none
    std::string stop;
    std::string identityAfterStart;
    std::string error;
  } cases[] = {
      {"no identity", "", serializeState(heartbeat(now)), "exit 0", "",
       "verified cloud identity is unavailable"},
      {"an identity not yet approved",
       [] {
         auto c = identity(std::string(64, 'a'), "linked");
         c.Approved = false;
         return serializeCloudState(c);
       }(),
       serializeState(heartbeat(now)), "exit 0", "", "verified cloud identity is unavailable"},
      {"no heartbeat before the restart",
       serializeCloudState(identity(std::string(64, 'a'), "linked")), "", "exit 0", "",
       "pre-restart heartbeat is unavailable"},
      {"a heartbeat two hours old", serializeCloudState(identity(std::string(64, 'a'), "linked")),
       serializeState(heartbeat(old)), "exit 0", "", "pre-restart heartbeat is unavailable"},
      {"the wallet not linked", serializeCloudState(identity(std::string(64, 'a'), "pending")),
       serializeState(heartbeat(now)), "exit 0", "",
       "Tarvo Wallet is not linked yet; setup will keep waiting automatically"},
      {"a stop that fails", serializeCloudState(identity(std::string(64, 'a'), "linked")),
       serializeState(heartbeat(now)),
       "echo '[SC] ControlService FAILED 1051: A stop control has been sent to a service that "
       "other running services are dependent on.'; exit 27",
       "",
       // The owner reads the tool's own reason, not only its exit status.
       "automatic Service stop failed: sc.exe failed: [SC] ControlService FAILED 1051: A stop "
       "control has been sent to a service that other running services are dependent on."},
      {"the identity changed between the restart and the reconnect",
       serializeCloudState(identity(std::string(64, 'a'), "linked")),
       serializeState(heartbeat(now)),
       "echo STOPPED > '" + (root / "service.status").string() + "'",
       serializeCloudState(identity(std::string(64, 'b'), "linked")),
       "Node identity changed during automatic reconnect check"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(cloudFile());
    fs::remove(statePath());
    if (!c.cloud.empty()) spit(cloudFile(), c.cloud);
    if (!c.beat.empty()) spit(statePath(), c.beat);
    serviceManager(c.stop, c.identityAfterStart);
    auto accepted = runAutomaticAcceptance();
    ASSERT_FALSE(accepted);
    EXPECT_EQ(accepted.error().text, c.error);
    EXPECT_FALSE(fs::exists(acceptancePath()));
  }
}

}  // namespace
}  // namespace tarvo
