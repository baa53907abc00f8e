// Security descriptors given to files and folders at creation, so that they
// are never readable by more accounts than meant, not even for a moment.
#pragma once

#include <windows.h>

#include <memory>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace tarvo::platform {

struct LocalFreeDeleter {
  void operator()(void* memory) const {
    if (memory != nullptr) ::LocalFree(memory);
  }
};

// A self-relative descriptor as the system allocates it.
using SecurityDescriptor = std::unique_ptr<void, LocalFreeDeleter>;

Result<SecurityDescriptor> securityDescriptorFromSddl(std::string_view sddl);

// Whether the DACL of the item lets Everyone, Users, Authenticated Users or
// Interactive add, delete or re-permission entries.
Result<bool> daclGrantsOthersWrite(const std::string& path);

// Attributes for CreateFileW or CreateDirectoryW; the descriptor must outlive
// the call. Handles are never inherited by child processes.
SECURITY_ATTRIBUTES securityAttributes(const SecurityDescriptor& descriptor);

}  // namespace tarvo::platform
