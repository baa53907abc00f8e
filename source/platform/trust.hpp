// Who may change what the service and the elevated installer run or read.
// Both run with the machine's highest rights, so a program, an interpreter
// or a request file counts only when no one but the system and the
// administrators could have put it there or could swap it afterwards. These
// checks run when the thing is used, not only when it was made: a folder
// that was safe at install time can have been re-permissioned since.
//
// The rule, on Windows and in its POSIX stand-in:
// - every item checked is owned by the system, the Administrators group or
//   TrustedInstaller (POSIX: root, or the user this process runs as; under
//   Wine, which keeps no owners, the one user Wine runs as);
// - no one else holds a right to write it, delete or rename it, or change
//   its permissions or owner (POSIX: no group or other write bit);
// - a parent folder may let others add entries, as the root of the system
//   drive does, but not remove or rename entries they do not own (POSIX: a
//   group- or other-writable parent must carry the sticky bit), since that
//   is what would let them swap the item below it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/error.hpp"

namespace tarvo::platform {

// Checks the item (a file or a folder) and every folder above it up to the
// volume root, the item's own folder by the strict rule and the ones above
// it by the parent rule. When the item is reached through a link, the
// link's target and the folders above the target are checked too. An
// untrusted item is kind accessDenied, its text naming the path and why
// ("C:\Python312 is writable by BUILTIN\Users"); a missing one notFound.
Status checkTrustedPath(const std::string& path);

// Creates one folder (its parent must exist) as the top of a tree that
// the service trusts, creation and trust in one step: made with the
// private rights and the Administrators group named as its owner (Windows:
// "O:BA" in the descriptor given to CreateDirectoryW, so that a policy that
// makes the creator the owner cannot leave it to the admin's own account;
// POSIX: mode 0700, this process's user), then opened as itself and judged
// on that handle by the strict rule. A name that exists already is kind
// alreadyExists and nothing of it is trusted: someone may have made it
// first.
Status createTrustedFolder(const std::string& path);

// Reads at most maxBytes of a file that the service obeys (an invitation),
// opened first and then judged by what was opened: the open handle's own
// owner and rights by the strict rule, a link or junction at the name
// refused, the folders above by checkTrustedPath's rules, and the name
// checked to still lead to the opened file, so that what is read is what was
// checked, whatever is renamed meanwhile. Errors as checkTrustedPath's.
Result<std::string> readTrustedFile(const std::string& path, std::size_t maxBytes);

// Checks a folder whose own items the caller checks apart (a tree, through
// checkPrivateTree): the folder by the strict rule and every folder above
// it, its own parent included, by the parent rule, links followed as
// checkTrustedPath does. The strict rule on the folder that holds an item is
// for programs, beside which a planted library would be loaded; a tree's
// root may sit in a folder where others add entries of their own, as
// %ProgramData% lets every user do.
Status checkTrustedFolder(const std::string& folder);

// Checks the folder and everything below it, each by the strict rule; no
// link or junction is followed. The first untrusted item ends the walk; its
// error is as checkTrustedPath's. A link, junction or other reparse point
// anywhere in the tree, the root included, fails ("<path> is a link"): that
// part of the tree would be somewhere else than where it is looked for.
// Only strictly below a folder of companionFolders is a link let be, as the
// companions' own doing that nothing follows. Below a
// folder of companionFolders the companion account (see
// grantCompanionWrite) also counts as trusted, since the restricted
// companions must write there; nothing else below them is exempt.
Status checkPrivateTree(const std::string& root,
                        const std::vector<std::string>& companionFolders = {});

// Makes the Administrators group (POSIX: root) the owner of the folder and
// everything below it, links and junctions included but never followed (a
// root that is a link is changed itself, and nothing is walked).
// Windows does it through the security API with the take-ownership and
// restore privileges enabled, so it works whatever language Windows speaks
// (takeown.exe wants that language's word for "yes").
Status takeOwnershipTree(const std::string& root);

// The same for the item alone, never anything it holds; a link or junction
// at the path is changed itself. For a folder that holds the companions'
// folders: a walk below it with the take-ownership and restore rights would
// go wherever a companion's junction leads.
Status takeOwnershipOfItem(const std::string& path);

// Gives the folder and everything below it the private rights: owner as
// takeOwnershipTree, then Windows: a protected DACL granting only SYSTEM and
// the Administrators (privateFolderSddl, privateFileSddl); POSIX: the group
// and other write bits removed. Links are never followed.
Status makeTreePrivate(const std::string& root);

// The account restricted companions run as. Windows: Local Service. POSIX:
// the user named by TARVO_COMPANION_USER, else "nobody"; only a root
// process switches to it.
std::string companionAccount();

// Lets the companion account create, change and delete entries in the
// folder and below it, on the folder alone, never by a walk below it (the
// companion can change what is there at any moment). A folder that is
// missing is made; one that is a link, not a folder, or (Windows) not owned
// by the system or the administrators, as when the companion deleted the
// folder it was given and made its own, is moved aside under a
// ".discarded-" name beside it and made afresh, never granted on.
// Windows: an inherited Modify entry for Local Service added to the
// folder's own DACL with SetKernelObjectSecurity, which passes nothing to
// what the folder holds already; what is created inside inherits it.
// POSIX (as root): the folder handed to the companion account, which owns
// what it makes there. Without root on POSIX only a missing folder is made.
Status grantCompanionWrite(const std::string& folder);

// Lets the companion account read one file (and traverse to it) without any
// right to change it. Windows: a read entry for Local Service; POSIX (as
// root): the file's group becomes the companion account's group, mode 0640,
// and the folders above it up to `top` gain the other-execute bit.
Status grantCompanionRead(const std::string& path, const std::string& top);

}  // namespace tarvo::platform
