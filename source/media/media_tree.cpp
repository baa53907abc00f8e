#include "media/media_tree.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <vector>

#include "foundation/acl.hpp"
#include "foundation/agent_log.hpp"
#include "foundation/command_runner.hpp"
#include "foundation/files.hpp"
#include "media/media_paths.hpp"
#include "platform/file.hpp"
#include "platform/text.hpp"
#include "platform/trust.hpp"

namespace tarvo {

std::string lastLines(std::string_view output, std::size_t n) {
  std::string text;
  for (char c : output) {
    if (c != '\r') text.push_back(c);
  }
  std::string_view trimmed = trimSpace(text);
  std::vector<std::string_view> lines;
  while (true) {
    auto end = trimmed.find('\n');
    lines.push_back(trimmed.substr(0, end));
    if (end == std::string_view::npos) break;
    trimmed.remove_prefix(end + 1);
  }
  std::size_t first = lines.size() > n ? lines.size() - n : 0;
  std::string joined;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) joined += " | ";
    joined += lines[i];
  }
  return joined;
}

namespace {

namespace fs = std::filesystem;

bool isCompanionFolder(const fs::path& path, const std::vector<fs::path>& companions) {
  return std::find(companions.begin(), companions.end(), path) != companions.end();
}

bool holdsCompanionFolder(const fs::path& folder, const std::vector<fs::path>& companions) {
  for (const auto& companion : companions) {
    auto [end, rest] =
        std::mismatch(folder.begin(), folder.end(), companion.begin(), companion.end());
    if (end == folder.end() && rest != companion.end()) return true;
  }
  return false;
}

void addResetTargets(const fs::path& folder, const std::vector<fs::path>& companions,
                     std::vector<ResetTarget>& targets) {
  std::error_code error;
  for (fs::directory_iterator walk(folder, error), end; !error && walk != end;
       walk.increment(error)) {
    const fs::path item = walk->path().lexically_normal();
    // A link is never reset: the tree check refuses one outside the
    // companions' folders, and icacls would act on where it leads. On
    // Windows a junction is one too, which std::filesystem does not tell.
    auto kind = platform::itemKind(pathText(item));
    if (!kind || *kind == platform::ItemKind::missing || *kind == platform::ItemKind::link ||
        isCompanionFolder(item, companions)) {
      continue;
    }
    const bool folder = *kind == platform::ItemKind::folder;
    if (folder && holdsCompanionFolder(item, companions)) {
      targets.push_back({pathText(item), false});
      addResetTargets(item, companions, targets);
    } else {
      targets.push_back({pathText(item), folder});
    }
  }
}

}  // namespace

std::vector<ResetTarget> mediaResetTargets() {
  std::vector<fs::path> companions;
  for (const auto& folder : mediaCompanionFolders()) {
    companions.push_back(fsPath(folder).lexically_normal());
  }
  const fs::path root = fsPath(mediaRoot()).lexically_normal();
  if (platform::itemKind(pathText(root)).value_or(platform::ItemKind::missing) !=
      platform::ItemKind::folder) {
    return {};
  }
  std::vector<ResetTarget> targets{{pathText(root), false}};
  addResetTargets(root, companions, targets);
  return targets;
}

TreeReset resetMediaTreeInheritance(int seconds) {
  TreeReset outcome;
  bool ownershipTaken = false;
  for (const auto& target : mediaResetTargets()) {
    Args reset{target.path, "/reset"};
    if (target.below) reset.push_back("/T");
    reset.insert(reset.end(), {"/C", "/Q"});
    CommandResult result = runCmd(seconds, "icacls.exe", reset);
    if (result.error && !ownershipTaken) {
      ownershipTaken = true;
      // A folder that holds the companions' folders is taken alone: a walk
      // below it with the take-ownership and restore rights would enter
      // what the companions can turn into junctions to anywhere.
      (void)(target.below ? takeOwnership(1, seconds, target.path)
                          : platform::takeOwnershipOfItem(target.path));
      result = runCmd(seconds, "icacls.exe", reset);
    }
    outcome.lastLines = lastLines(result.output, 3);
    if (result.error) {
      outcome.outcome = fail(*result.error);
      return outcome;
    }
  }
  return outcome;
}

TreeAudit auditMediaTree() {
  TreeAudit audit;
  std::vector<fs::path> companions;
  for (const auto& folder : mediaCompanionFolders()) {
    companions.push_back(fsPath(folder).lexically_normal());
  }
  auto unreadable = [&audit](const fs::path& path) {
    if (audit.unreadable++ == 0) audit.firstUnreadable = pathText(path);
  };
  std::vector<fs::path> folders{fsPath(mediaRoot())};
  bool root = true;
  while (!folders.empty()) {
    fs::path folder = std::move(folders.back());
    folders.pop_back();
    std::error_code error;
    fs::directory_iterator walk(folder, error), end;
    if (error) {
      // A missing media root is an empty tree; a folder that cannot be read
      // is one unreadable entry, and the walk goes on with the rest.
      if (!root) unreadable(folder);
      root = false;
      continue;
    }
    root = false;
    for (; walk != end; walk.increment(error)) {
      if (error) {
        unreadable(folder);
        break;
      }
      auto kind = platform::itemKind(pathText(walk->path()));
      // What the companions write is read by them, not by the service, and
      // no link (on Windows no junction either) is followed into where it
      // leads.
      if ((kind && *kind == platform::ItemKind::link) ||
          isCompanionFolder(walk->path().lexically_normal(), companions)) {
        continue;
      }
      if (kind && *kind == platform::ItemKind::folder) {
        folders.push_back(walk->path());
        continue;
      }
      ++audit.files;
      std::ifstream probe(walk->path(), std::ios::binary);
      if (!probe.is_open()) unreadable(walk->path());
    }
  }
  return audit;
}

int repairMediaTree(int seconds) {
  TreeAudit before = auditMediaTree();
  appendLog(fmt::sprintf("media_acl_audit: %d unreadable of %d files (first: %s)",
                         before.unreadable, before.files, before.firstUnreadable));
  if (before.unreadable == 0) return 0;
  TreeReset reset = resetMediaTreeInheritance(seconds);
  if (!reset.outcome) {
    appendLog("media_acl_reset_error: " + reset.outcome.error().text + " :: " + reset.lastLines);
  } else {
    appendLog("media_acl_reset: " + reset.lastLines);
  }
  TreeAudit after = auditMediaTree();
  appendLog(fmt::sprintf("media_acl_audit_after_reset: %d unreadable of %d files (first: %s)",
                         after.unreadable, after.files, after.firstUnreadable));
  return after.unreadable;
}

}  // namespace tarvo
