#include "media/media_tree.hpp"

#include <filesystem>
#include <fstream>
#include <vector>

#include "foundation/acl.hpp"
#include "foundation/agent_log.hpp"
#include "foundation/command_runner.hpp"
#include "foundation/files.hpp"
#include "media/media_paths.hpp"
#include "platform/text.hpp"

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

TreeReset resetMediaTreeInheritance(int seconds) {
  const Args reset{mediaRoot(), "/reset", "/T", "/C", "/Q"};
  CommandResult result = runCmd(seconds, "icacls.exe", reset);
  if (result.error) {
    (void)takeOwnership(1, seconds, mediaRoot());
    result = runCmd(seconds, "icacls.exe", reset);
  }
  TreeReset outcome{lastLines(result.output, 3), {}};
  if (result.error) outcome.outcome = fail(*result.error);
  return outcome;
}

TreeAudit auditMediaTree() {
  namespace fs = std::filesystem;
  TreeAudit audit;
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
      std::error_code typeError;
      if (walk->is_directory(typeError)) {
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
