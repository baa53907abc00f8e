#include "setup_ui/window_start.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "foundation/files.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "setup_ui/setup_channel.hpp"
#include "setup_ui/setup_requests.hpp"
#include "setup_ui/status_publish.hpp"

namespace tarvo {

namespace {

// The window's exit, delivered once. Shared with the watcher, which may
// finish long after nobody waits for it any more.
struct ExitSlot {
  std::mutex mu;
  std::optional<Status> exited;
};

std::shared_ptr<ExitSlot> watchExit(platform::ChildProcess child) {
  auto slot = std::make_shared<ExitSlot>();
  std::thread([slot, child = std::move(child)]() mutable {
    Status exited = platform::waitChild(child);
    std::lock_guard lock(slot->mu);
    slot->exited = std::move(exited);
  }).detach();
  return slot;
}

}  // namespace

Status startSetupWindow(const std::string& program, const std::vector<std::string>& args) {
  if (auto created = createPrivateFolders(setupStateDir()); !created) return created;
  // Only a marker of this window counts, and only the requests it writes.
  for (const std::string& path :
       {setupReadyMarkerPath(), setupRequestPath(setupRequestOwnerEmail),
        setupRequestPath(setupRequestLanguage), setupRequestPath(setupRequestClosed)}) {
    (void)removeFileIfPresent(path);
  }

  auto child = platform::startAttached(program, args);
  if (!child) return fail(child.error());
  auto slot = watchExit(std::move(*child));

  // A plain sleep per tick rather than a timed wait on the slot: the window's
  // end is noticed within a tick either way, and a sleep keeps working under
  // a test's accelerated clock, where a timed condition wait does not.
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + setupWindowVisibleTimeout;
  const std::string marker = setupReadyMarkerPath();
  while (true) {
    std::this_thread::sleep_for(
        std::min<Clock::duration>(setupWindowVisibleTick, deadline - Clock::now()));
    {
      std::lock_guard lock(slot->mu);
      if (slot->exited) {
        if (!*slot->exited) return fail(slot->exited->error());
        return fail("setup window closed before it became visible");
      }
    }
    if (fileExists(marker)) return {};
    if (Clock::now() >= deadline) {
      return fail("native setup window did not become visible within 10 seconds");
    }
  }
}

Status startSetupUI() {
  auto self = platform::executablePath();
  if (!self) return fail(self.error());
  return startSetupWindow(*self, {"--setup-ui", setupStateDir()});
}

Status requireSetupUI() {
  if (auto reset = resetSetupSessionState(); !reset) return reset;
  publishSetupStatus("กำลังเปิดหน้าติดตั้ง Tarvo Node…");
  return startSetupUI();
}

}  // namespace tarvo
