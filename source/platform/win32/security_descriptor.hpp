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

// A well-known account's SID, held in place.
struct WellKnownSid {
  BYTE bytes[SECURITY_MAX_SID_SIZE] = {};
  [[nodiscard]] PSID get() { return bytes; }
};

WellKnownSid wellKnownSid(WELL_KNOWN_SID_TYPE type);
bool isWellKnownSid(PSID sid, WELL_KNOWN_SID_TYPE type);

// "DOMAIN\name" as this machine knows the account (just the name for one
// without a domain, such as Everyone), or the SID's S-1-... text.
std::string accountName(PSID sid);

// Attributes for CreateFileW or CreateDirectoryW; the descriptor must outlive
// the call. Handles are never inherited by child processes.
SECURITY_ATTRIBUTES securityAttributes(const SecurityDescriptor& descriptor);

}  // namespace tarvo::platform
