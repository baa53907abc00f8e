#include "installer/data_tree.hpp"

#include <chrono>
#include <filesystem>
#include <thread>

#include "foundation/acl.hpp"
#include "foundation/files.hpp"
#include "foundation/paths.hpp"
#include "foundation/time_format.hpp"
#include "media/media_paths.hpp"
#include "platform/file.hpp"
#include "platform/held_files.hpp"
#include "platform/trust.hpp"

namespace tarvo {

using namespace std::chrono_literals;

Hook<Status(const std::string&, const std::string&)> dataTreeMoveAside{
    [](const std::string& from, const std::string& to) {
      return platform::moveFile(from, to, false, false);
    }};
Hook<std::vector<std::string>(const std::string&)> dataTreeHolders{platform::programsHolding};
Hook<Status(const std::string&, const std::string&)> dataTreeMoveAtRestart{platform::moveAtRestart};

namespace {

// A stranger who makes the folder again each time it is moved aside gets
// this many tries before the owner is told; each pause gives a loop of
// theirs less of a chance to be first.
constexpr int creationAttempts = 20;
constexpr auto attemptPause = 50ms;

std::string joined(const std::vector<std::string>& items) {
  std::string text;
  for (const auto& item : items) text += (text.empty() ? "" : ", ") + item;
  return text;
}

// The tree that is used from now on is ours: a move of the folder that
// Windows was asked to make at its next start, for a stranger's tree that
// was held open then, would take this one aside instead.
Status settled(const std::string& root) {
  (void)platform::cancelMoveAtRestart(root);
  return {};
}

Status heldOpen(const std::string& root, const std::string& aside, const std::string& why,
                const Error& refused) {
  const auto holders = dataTreeHolders(root);
  const bool atRestart = dataTreeMoveAtRestart(root, aside).has_value();
  std::string text = "The folder " + root + " was made by someone else (" + why +
                     ") and cannot be used, and it cannot be moved aside while ";
  text += holders.empty() ? "another program keeps it open" : joined(holders) + " keeps it open";
  text += atRestart ? ". Close that program and start the installer again, or restart Windows: "
                      "the folder is moved aside as Windows starts."
                    : ". Close that program and start the installer again.";
  return fail(wrap(refused, text));
}

}  // namespace

std::vector<std::string> dataTreeCompanionFolders() {
  const std::vector<std::string> liveFolders = mediaCompanionFolders();
  std::vector<std::string> folders = liveFolders;
  const std::string live = appRoot();
  const std::string retiredPrefix = pathText(fsPath(live).filename()) + ".legacy-";
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(fsPath(tarvoDataFolder()), error)) {
    // Only names are read here: the tree walk that follows judges every
    // item, a link at a retired root's name included.
    if (!pathText(entry.path().filename()).starts_with(retiredPrefix)) continue;
    const std::string retired = pathText(entry.path());
    for (const auto& folder : liveFolders) {
      if (folder.starts_with(live)) folders.push_back(retired + folder.substr(live.size()));
    }
  }
  return folders;
}

Status secureTarvoDataTree(std::vector<std::string>& findings) {
  const std::string root = tarvoDataFolder();
  if (auto parent = createPrivateFolders(pathText(fsPath(root).parent_path())); !parent) {
    return parent;
  }
  std::string refusal;
  for (int attempt = 0; attempt < creationAttempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(attemptPause);
    // Made and judged in one step: a folder that appears at the name just
    // before is not taken for ours.
    auto made = platform::createTrustedFolder(root);
    if (made) return settled(root);
    if (!is(made.error(), ErrorKind::alreadyExists)) {
      return fail(wrap(made.error(), "could not create the Tarvo data folder"));
    }
    auto checked = checkOwnedTree(root, dataTreeCompanionFolders());
    if (checked) return settled(root);
    // Gone again before it could be judged: made anew on the next try.
    if (is(checked.error(), ErrorKind::notFound)) continue;
    refusal = checked.error().text;
    findings.push_back("data_tree_untrusted: " + refusal);

    // Not repaired in place: whoever made it first can have left anything
    // in it (a link that takes the repair elsewhere, a request, a companion
    // record naming a process to end), and a repair walk cannot tell what
    // was planted. The whole tree goes aside, unread, the rename acting on
    // a link itself and never on where it leads.
    const std::string aside = root + ".untrusted-" + folderStamp(std::chrono::system_clock::now());
    auto moved = dataTreeMoveAside(root, aside);
    if (moved) {
      findings.push_back("data_tree_moved_aside: " + aside);
      continue;
    }
    if (is(moved.error(), ErrorKind::notFound)) continue;
    if (platform::refusedAsHeld(moved.error()))
      return heldOpen(root, aside, refusal, moved.error());
    return fail(wrap(
        moved.error(),
        "could not move aside the Tarvo data folder that someone else controls (" + refusal + ")"));
  }
  if (refusal.empty()) {
    return fail("Another account on this computer keeps making and removing the folder " + root +
                    ". Tarvo Node cannot be installed while it does: sign that account out, "
                    "then start the installer again.",
                ErrorKind::accessDenied);
  }
  return fail("Another account on this computer keeps making the folder " + root + " (" + refusal +
                  ") each time it is moved aside. Tarvo Node cannot be installed while it "
                  "does: sign that account out, then start the installer again.",
              ErrorKind::accessDenied);
}

}  // namespace tarvo
