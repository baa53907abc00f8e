#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/posix/errno_error.hpp"
#include "platform/trust.hpp"

namespace tarvo::platform {

namespace {

namespace fs = std::filesystem;

struct Account {
  uid_t uid = 0;
  gid_t gid = 0;
};

std::optional<Account> companionIds() {
  std::string name = companionAccount();
  struct passwd* entry = ::getpwnam(name.c_str());
  if (entry == nullptr) return std::nullopt;
  return Account{entry->pw_uid, entry->pw_gid};
}

std::string ownerName(uid_t uid) {
  struct passwd* entry = ::getpwuid(uid);
  return entry != nullptr ? entry->pw_name : std::to_string(uid);
}

enum class Rule {
  strict,  // the item itself: no one else may write it
  parent,  // a folder above it: others may add entries only where sticky
};

// One item by the rule; `companion` also trusts the companion account.
Status checkItem(const std::string& path, Rule rule, bool companion) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    Error error = errnoErrorValue(errno);
    return fail(wrap(error, path));
  }
  bool ownerTrusted = st.st_uid == 0 || st.st_uid == ::geteuid();
  if (!ownerTrusted && companion) {
    auto account = companionIds();
    ownerTrusted = account && st.st_uid == account->uid;
  }
  if (!ownerTrusted) {
    return fail(path + " is owned by " + ownerName(st.st_uid), ErrorKind::accessDenied);
  }
  // A symbolic link's own bits mean nothing; its target is checked apart.
  if (S_ISLNK(st.st_mode)) return {};
  bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (othersWrite && rule == Rule::parent && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0) {
    othersWrite = false;
  }
  if (othersWrite) {
    const char* who = (st.st_mode & S_IWOTH) != 0 ? "every user" : "its group";
    return fail(path + " is writable by " + who, ErrorKind::accessDenied);
  }
  return {};
}

// The item by the strict rule, the folder that holds it by `ownFolder`
// (strict for a program: whoever may add entries beside it may plant what it
// loads), then each folder above by the parent rule.
Status checkChain(const fs::path& item, Rule ownFolder) {
  fs::path at = item.lexically_normal();
  if (auto own = checkItem(at.string(), Rule::strict, false); !own) return own;
  for (Rule rule = ownFolder; at.has_relative_path(); rule = Rule::parent) {
    at = at.parent_path();
    if (auto above = checkItem(at.string(), rule, false); !above) return above;
  }
  return {};
}

bool underAny(const fs::path& item, const std::vector<fs::path>& folders) {
  for (const auto& folder : folders) {
    auto [end, rest] = std::mismatch(folder.begin(), folder.end(), item.begin(), item.end());
    if (end == folder.end()) return true;
  }
  return false;
}

template <typename Visit>
Status walkTree(const std::string& root, Visit visit) {
  if (auto top = visit(fs::path(root)); !top) return top;
  std::error_code error;
  // The iterator would follow a link at the root, into whatever it names.
  if (fs::is_symlink(fs::symlink_status(root, error))) return {};
  fs::recursive_directory_iterator walk(root, fs::directory_options::none, error), end;
  if (error) return fail(wrap(errnoErrorValue(error.value()), root));
  for (; walk != end; walk.increment(error)) {
    if (error) return fail(wrap(errnoErrorValue(error.value()), root));
    if (auto item = visit(walk->path()); !item) return item;
  }
  if (error) return fail(wrap(errnoErrorValue(error.value()), root));
  return {};
}

}  // namespace

namespace {

Status checkChainAndTarget(const std::string& path, Rule ownFolder) {
  std::error_code error;
  fs::path given = fs::absolute(path, error);
  if (error) return fail(path + ": " + error.message(), ErrorKind::notFound);
  if (auto chain = checkChain(given, ownFolder); !chain) return chain;
  fs::path target = fs::canonical(given, error);
  if (error) return fail(wrap(errnoErrorValue(error.value()), path));
  if (target != given.lexically_normal()) return checkChain(target, ownFolder);
  return {};
}

bool strictlyUnderAny(const fs::path& item, const std::vector<fs::path>& folders) {
  for (const auto& folder : folders) {
    auto [end, rest] = std::mismatch(folder.begin(), folder.end(), item.begin(), item.end());
    if (end == folder.end() && rest != item.end()) return true;
  }
  return false;
}

// On Windows the node's trees hold no link at all, so one there is someone
// else's doing. Here Python's venv makes links of its own (bin/python to the
// base interpreter, lib64 to lib), so the stand-in lets a link be only when
// a trusted account made it and it leads to a trusted place.
Status checkTreeLink(const fs::path& link) {
  if (auto own = checkItem(link.string(), Rule::strict, false); !own) return own;
  std::error_code error;
  fs::path target = fs::canonical(link, error);
  if (error) return fail(link.string() + " is a link that leads nowhere", ErrorKind::accessDenied);
  if (auto trusted = checkChainAndTarget(target.string(), Rule::strict); !trusted) {
    return fail(link.string() + " is a link, and " + trusted.error().text, ErrorKind::accessDenied);
  }
  return {};
}

}  // namespace

Status checkTrustedPath(const std::string& path) {
  return checkChainAndTarget(path, Rule::strict);
}

Status checkTrustedFolder(const std::string& folder) {
  return checkChainAndTarget(folder, Rule::parent);
}

Result<std::string> readTrustedFile(const std::string& path, std::size_t maxBytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return fail(path + " is a link", ErrorKind::accessDenied);
    return fail(wrap(errnoErrorValue(errno), path));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) return fail(wrap(errnoErrorValue(errno), path));
  if (opened.st_uid != 0 && opened.st_uid != ::geteuid()) {
    return fail(path + " is owned by " + ownerName(opened.st_uid), ErrorKind::accessDenied);
  }
  if ((opened.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    const char* who = (opened.st_mode & S_IWOTH) != 0 ? "every user" : "its group";
    return fail(path + " is writable by " + who, ErrorKind::accessDenied);
  }
  if (auto chain = checkTrustedPath(path); !chain) return fail(chain.error());
  struct stat named {};
  if (::lstat(path.c_str(), &named) != 0 || named.st_dev != opened.st_dev ||
      named.st_ino != opened.st_ino) {
    return fail(path + " was replaced while it was read", ErrorKind::accessDenied);
  }
  std::string content;
  char buffer[8192];
  while (content.size() < maxBytes) {
    ssize_t got = ::read(fd, buffer, std::min(sizeof buffer, maxBytes - content.size()));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(wrap(errnoErrorValue(errno), path));
    if (got == 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
  }
  return content;
}

Status checkPrivateTree(const std::string& root, const std::vector<std::string>& companionFolders) {
  std::vector<fs::path> companions;
  companions.reserve(companionFolders.size());
  for (const auto& folder : companionFolders)
    companions.emplace_back(fs::path(folder).lexically_normal());
  std::error_code error;
  if (fs::is_symlink(fs::symlink_status(root, error))) {
    return fail(root + " is a link", ErrorKind::accessDenied);
  }
  return walkTree(root, [&companions](const fs::path& item) -> Status {
    fs::path normal = item.lexically_normal();
    std::error_code linkError;
    if (fs::is_symlink(fs::symlink_status(normal, linkError))) {
      // A companion may make links in its own folders; no walk follows them
      // and nothing the node runs or reads comes from there. Anywhere else
      // a link puts part of the tree where it is not checked.
      if (strictlyUnderAny(normal, companions)) return {};
      return checkTreeLink(normal);
    }
    return checkItem(normal.string(), Rule::strict, underAny(normal, companions));
  });
}

Status takeOwnershipTree(const std::string& root) {
  return walkTree(root, [](const fs::path& item) -> Status {
    if (::lchown(item.c_str(), 0, 0) != 0) return fail(wrap(errnoErrorValue(errno), item.string()));
    return {};
  });
}

Status takeOwnershipOfItem(const std::string& path) {
  if (::lchown(path.c_str(), 0, 0) != 0) return fail(wrap(errnoErrorValue(errno), path));
  return {};
}

Status makeTreePrivate(const std::string& root) {
  return walkTree(root, [](const fs::path& item) -> Status {
    if (::lchown(item.c_str(), 0, 0) != 0) return fail(wrap(errnoErrorValue(errno), item.string()));
    struct stat st {};
    if (::lstat(item.c_str(), &st) != 0) return fail(wrap(errnoErrorValue(errno), item.string()));
    if (S_ISLNK(st.st_mode)) return {};
    if (::chmod(item.c_str(), st.st_mode & 07755 & ~static_cast<mode_t>(S_IWGRP | S_IWOTH)) != 0) {
      return fail(wrap(errnoErrorValue(errno), item.string()));
    }
    return {};
  });
}

std::string companionAccount() {
  const char* chosen = std::getenv("TARVO_COMPANION_USER");
  return chosen != nullptr && *chosen != '\0' ? chosen : "nobody";
}

Status grantCompanionWrite(const std::string& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    // A link (or a file) that the companion put in place of its folder
    // stays its own under another name; a fresh folder takes the name.
    const std::string discarded =
        folder + ".discarded-" + std::to_string(::time(nullptr)) + "-" + std::to_string(st.st_ino);
    if (::rename(folder.c_str(), discarded.c_str()) != 0) {
      return fail(wrap(errnoErrorValue(errno), "moving aside " + folder));
    }
  }
  if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
    return fail(wrap(errnoErrorValue(errno), "creating " + folder));
  }
  if (::geteuid() != 0) return {};
  auto account = companionIds();
  if (!account) return fail("no account named " + companionAccount(), ErrorKind::notFound);
  // The folder alone: what the companion makes inside is its own already,
  // and a walk as root below it could be led by a folder swapped for a link
  // between the listing and the visit into whatever the link names.
  if (::lchown(folder.c_str(), account->uid, account->gid) != 0) {
    return fail(wrap(errnoErrorValue(errno), folder));
  }
  return {};
}

Status grantCompanionRead(const std::string& path, const std::string& top) {
  if (::geteuid() != 0) return {};
  auto account = companionIds();
  if (!account) return fail("no account named " + companionAccount(), ErrorKind::notFound);
  if (::chown(path.c_str(), 0, account->gid) != 0 || ::chmod(path.c_str(), 0640) != 0) {
    return fail(wrap(errnoErrorValue(errno), path));
  }
  fs::path stop = fs::path(top).lexically_normal();
  for (fs::path at = fs::path(path).lexically_normal().parent_path();
       !at.empty() && at.has_relative_path(); at = at.parent_path()) {
    struct stat st {};
    if (::stat(at.c_str(), &st) != 0) return fail(wrap(errnoErrorValue(errno), at.string()));
    if (::chmod(at.c_str(), (st.st_mode & 07777) | S_IXOTH) != 0) {
      return fail(wrap(errnoErrorValue(errno), at.string()));
    }
    if (at == stop) break;
  }
  return {};
}

Status createTrustedFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0) {
    return fail(wrap(errnoErrorValue(errno), "creating " + path));
  }
  // What is used from here on is what was made: judged on its own
  // descriptor, opened without following a link put at the name meanwhile.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(wrap(errnoErrorValue(errno), path));
  struct stat st {};
  Status outcome;
  if (::fstat(fd, &st) != 0) {
    outcome = fail(wrap(errnoErrorValue(errno), path));
  } else if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    outcome = fail(path + " is owned by " + ownerName(st.st_uid), ErrorKind::accessDenied);
  } else if (::fchmod(fd, 0700) != 0) {
    // The umask may have taken bits away; the folder is exactly owner-only.
    outcome = fail(wrap(errnoErrorValue(errno), path));
  }
  ::close(fd);
  return outcome;
}

}  // namespace tarvo::platform
