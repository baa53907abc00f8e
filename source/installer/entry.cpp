#include "installer/entry.hpp"

#include <fmt/printf.h>

#include <chrono>

#include "foundation/agent_log.hpp"
#include "foundation/message.hpp"
#include "installer/status_report.hpp"
#include "platform/elevation.hpp"
#include "platform/env.hpp"
#include "platform/net.hpp"
#include "platform/text.hpp"
#include "service/service_host.hpp"
#include "setup_ui/setup_ui.hpp"

namespace tarvo {

namespace {

constexpr int controlPlanePorts[] = {8788, 8794, 8795};
constexpr auto controlPlaneProbeTimeout = std::chrono::milliseconds(600);

void notInThisBuild(const std::string& what) {
  msg("Tarvo Node", what + " is not available in this build yet.", mbIconInformation);
}

// Only the installer writes the setup status and serves the window's
// requests; the service, the window and the status box never do.
void bindInstallerHooks() {
  (void)progressPublisher.bind(publishSetupStatus);
  (void)setupStatusText.bind(statusText);
}

}  // namespace

bool isAdmin() {
  return platform::isUserAnAdmin();
}

Status ensureNoHost() {
  for (int port : controlPlanePorts) {
    if (platform::tcpConnects("127.0.0.1", port, controlPlaneProbeTimeout)) {
      return fail(fmt::sprintf(
          "Control Plane / Dashboard detected on localhost:%d. Installation blocked", port));
    }
  }
  return {};
}

Status elevate() {
  auto self = platform::executablePath();
  if (!self) return fail(self.error());
  auto launched = platform::shellExecuteRunas(*self, "--install");
  if (!launched) {
    Error refused = wrap(launched.error(), "Windows administrator approval not granted");
    refused.text = "Windows administrator approval not granted (" + launched.error().text + ")";
    return fail(std::move(refused));
  }
  return {};
}

void guiInstall() {
  notInThisBuild("The one-click installation");
}

void gui() {
  if (auto clear = ensureNoHost(); !clear) {
    msg("Tarvo Node - Installation blocked", clear.error().text, mbIconError);
    return;
  }
  if (isAdmin()) {
    guiInstall();
    return;
  }
  if (auto elevated = elevate(); !elevated) {
    msg("Tarvo Node - Permission required", elevated.error().text, mbIconWarning);
  }
}

int runMain(const std::vector<std::string>& args) {
  platform::initConsole();
  const std::string mode = args.empty() ? "" : toLower(args[0]);
  if (mode == "--install") {
    bindInstallerHooks();
    guiInstall();
  } else if (mode == "--service") {
    runService();
  } else if (mode == "--setup-ui") {
    if (args.size() < 2) {
      msg("Tarvo Node", "Setup UI state path is missing.", mbIconError);
    } else if (auto shown = runSetupUI(args[1]); !shown) {
      msg("Tarvo Node - Setup window failed", shown.error().text, mbIconError);
    }
  } else if (mode == "--status") {
    msg("Tarvo Node - Status", statusText(), mbIconInformation);
  } else {
    bindInstallerHooks();
    gui();
  }
  return 0;
}

}  // namespace tarvo
