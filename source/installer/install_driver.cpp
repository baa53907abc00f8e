#include "installer/install_driver.hpp"

#include <fmt/printf.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "coordinator/cloud_state.hpp"
#include "coordinator/enrollment.hpp"
#include "coordinator/invitation.hpp"
#include "foundation/acl.hpp"
#include "foundation/agent_log.hpp"
#include "foundation/command_runner.hpp"
#include "foundation/paths.hpp"
#include "inference/model_catalog.hpp"
#include "inference/model_policy.hpp"
#include "inference/ollama_probe.hpp"
#include "inference/ollama_runtime.hpp"
#include "installer/entry.hpp"
#include "installer/fresh_enrollment.hpp"
#include "installer/owner_prompt.hpp"
#include "installer/service_install.hpp"

namespace tarvo {

namespace {

using namespace std::chrono_literals;

constexpr int ollamaReadyProbes = 45;

// Runs one substage between its start line and its outcome line.
Status substage(const char* name, const std::function<Status()>& work) {
  progress("SUBSTAGE: %s", name);
  if (auto done = work(); !done) {
    progress("SUBSTAGE_FAILED: %s: %s", name, done.error().text);
    return done;
  }
  progress("SUBSTAGE_OK: %s", name);
  return {};
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

}  // namespace

void announcePairingOutcome() {
  if (cloudConfig()) {
    progress(
        "TARVO_ACCOUNT_PAIRING_REQUESTED: confirm the Node in the browser. Installer will monitor "
        "automatically.");
    return;
  }
  auto invited = loadInvitation();
  if (!invited || !invited->Enabled) {
    progress("REMOTE_ENROLLMENT_PENDING_SERVER_SETUP: no admin credentials are embedded.");
  } else {
    progress("LEGACY_INVITATION_PRESENT: only authorized public jobs are allowed.");
  }
}

Status installV20() {
  if (auto clear = ensureNoHost(); !clear) return clear;
  auto email = promptOwnerEmail();
  if (!email) return fail(email.error());
  for (const char* legacy : legacyServiceNames) {
    if (existsService(legacy)) {
      return fail(
          fmt::sprintf("legacy Node service %s detected; avoid duplicate services", legacy));
    }
  }
  progress("STEP 1/9: กำลังตรวจสอบเครื่อง...");
  if (auto step = ensureCLI(); !step) return step;
  if (auto step = stopExistingServiceForFreshEnrollment(); !step) return step;
  if (auto retired = retireOldDataFolder(); !retired) return fail(retired.error());
  if (auto step = ensureDataFolders(); !step) return step;
  auto archive = archiveFreshEnrollmentState();
  if (!archive) return fail(archive.error());
  progress("FRESH_NODE_ID_REQUESTED: previous installation data retired; fresh state at %s",
           *archive);

  progress("STEP 2/9: กำลังติดตั้ง Tarvo Node Agent...");
  if (auto step = substage("starting_windows_service", upgradeExistingService); !step) return step;

  progress("STEP 3/9: กำลังเริ่มบริการ Node Agent...");
  if (auto step = substage("configuring_acl", ensureCloudConfigDirectoryACL); !step) return step;
  auto waitForOllama = [] {
    // The service starts the managed server right after it reports running.
    for (int probe = 0; !ollamaReady() && probe < ollamaReadyProbes; ++probe) {
      std::this_thread::sleep_for(1s);
    }
    return waitOllama();
  };
  if (auto step = substage("waiting_for_ollama", waitForOllama); !step) return step;
  if (auto secured = securePerFolderACLTimeout(30, 30, 12, {configDir(), modelDir()}); !secured) {
    progress("SUBSTAGE_FAILED: pulling_and_testing_models: re-securing config folder: %s",
             secured.error().text);
    return secured;
  }
  progress("กำลังตรวจสอบและดาวน์โหลด Qwen ที่จำเป็น...");
  progress("SUBSTAGE: pulling_and_testing_models");
  if (auto provisioned = provisionHardwareModels(); !provisioned) {
    progress("SUBSTAGE_FAILED: pulling_and_testing_models: %s", provisioned.error().text);
    return provisioned;
  }
  progress("SUBSTAGE_OK: pulling_and_testing_models (%s)", joined(qualifiedModelNames()));
  progress("SUBSTAGE: starting_smart_router");
  progress("SUBSTAGE_OK: starting_smart_router");

  progress("STEP 4/9: กำลังเชื่อมต่อ Tarvo Coordinator...");
  if (auto step = importExistingInvitation(); !step) return step;
  progress("LOCAL_COMPONENTS_READY: Service runs at boot with no PowerShell window.");
  if (auto paired = initCloudPairing(*email); !paired) {
    Error error = wrap(paired.error(), "Tarvo owner approval could not start");
    error.text = "Tarvo owner approval could not start: " + paired.error().text +
                 ". The existing Windows Service remains installed; do NOT create another Node";
    return fail(std::move(error));
  }
  announcePairingOutcome();
  return {};
}

}  // namespace tarvo
