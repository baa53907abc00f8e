#include "installer/data_tree.hpp"

#include <chrono>

#include "foundation/acl.hpp"
#include "foundation/files.hpp"
#include "foundation/paths.hpp"
#include "foundation/time_format.hpp"
#include "media/media_paths.hpp"
#include "platform/file.hpp"
#include "platform/trust.hpp"

namespace tarvo {

Status secureTarvoDataTree(std::vector<std::string>& findings) {
  const std::string root = tarvoDataFolder();
  auto exists = pathExists(root, false);
  if (!exists) return fail(exists.error());
  if (!*exists) return createPrivateFolders(root);
  auto checked = checkOwnedTree(root, mediaCompanionFolders());
  if (checked) return {};
  findings.push_back("data_tree_untrusted: " + checked.error().text);

  auto repaired = platform::makeTreePrivate(root);
  if (repaired) repaired = checkOwnedTree(root, mediaCompanionFolders());
  if (repaired) {
    findings.push_back("data_tree_repaired: " + root);
    return {};
  }
  findings.push_back("data_tree_repair_failed: " + repaired.error().text);

  const std::string aside = root + ".untrusted-" + folderStamp(std::chrono::system_clock::now());
  if (auto moved = platform::moveFile(root, aside, false); !moved) {
    return fail(wrap(moved.error(),
                     "could not move aside the Tarvo data folder that someone "
                     "else controls (" +
                         checked.error().text + ")"));
  }
  findings.push_back("data_tree_moved_aside: " + aside);
  if (auto made = createPrivateFolders(root); !made) return made;
  return checkOwnedTree(root, {});
}

}  // namespace tarvo
