#include "setup_ui/window_start.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "foundation/atomic_file.hpp"
#include "foundation/files.hpp"
#include "foundation/paths.hpp"
#include "foundation/time_format.hpp"
#include "platform/env.hpp"
#include "platform/file.hpp"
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

// The window runs elevated too. It starts from a copy of this process's own
// image in a folder that only the system and the administrators can write,
// never from the downloaded file, which the owner's unelevated programs may
// rename and replace while the installer waits for the e-mail.
Result<std::string> privateWindowProgram(const std::string& self) {
  auto image = platform::readExecutableImage();
  if (!image) return fail(wrap(image.error(), "reading the running executable"));
  if (auto made = createFolders(installDir()); !made) return fail(made.error());
  const std::string folder = joinPath({installDir(), "setup-window"});
  if (auto made = createPrivateFolders(folder); !made) return fail(made.error());
  const auto name = fsPath(self).filename();
  std::string program = joinPath({folder, pathText(name)});
  auto written = writeFileAtomic(program, ".new", *image);
  if (!written) {
    // The copy of an earlier window may still run, and Windows keeps a
    // running image in place: this window gets a copy of its own.
    program = joinPath({folder, pathText(name.stem()) + "-" +
                                    folderStamp(std::chrono::system_clock::now()) +
                                    pathText(name.extension())});
    written = platform::writeNewFile(program, *image);
  }
  if (!written) return fail(wrap(written.error(), "copying the setup window"));
  if (auto marked = platform::markExecutable(program); !marked) return fail(marked.error());
  return program;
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
    // The marker first: a window that showed itself and was closed within
    // one tick was visible all the same.
    if (fileExists(marker)) return {};
    {
      std::lock_guard lock(slot->mu);
      if (slot->exited) {
        if (!*slot->exited) return fail(slot->exited->error());
        return fail("setup window closed before it became visible");
      }
    }
    if (Clock::now() >= deadline) {
      return fail("native setup window did not become visible within 10 seconds");
    }
  }
}

Status startSetupUI() {
  auto self = platform::executablePath();
  if (!self) return fail(self.error());
  auto program = privateWindowProgram(*self);
  if (!program) return fail(program.error());
  return startSetupWindow(*program, {"--setup-ui", setupStateDir()});
}

Status requireSetupUI() {
  if (auto reset = resetSetupSessionState(); !reset) return reset;
  publishSetupStatus("กำลังเปิดหน้าติดตั้ง Tarvo Node…");
  return startSetupUI();
}

}  // namespace tarvo
