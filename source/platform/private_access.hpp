// The rights that data-root items carry from the moment they are created on
// Windows. Without them a folder made under ProgramData inherits its rights
// (users may read and create files there) until an icacls recipe runs, and
// for ever if that recipe fails. The recipes still run afterwards and add the
// service's own identity; these descriptors only close the gap before them.
#pragma once

#include <string_view>

namespace tarvo::platform {

// Protected DACL (nothing inherited from the parent), full control for Local
// System and the Administrators group, passed on to files and subfolders.
inline constexpr std::string_view privateFolderSddl = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// The same for a single file, which has nothing to pass on.
inline constexpr std::string_view privateFileSddl = "D:P(A;;FA;;;SY)(A;;FA;;;BA)";

}  // namespace tarvo::platform
