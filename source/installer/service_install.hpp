// The Windows service "TarvoRealNodeV13": first registration beside no older
// agent, the verified copy of this executable into the install folder, the
// recovery policy, and the in-place upgrade with its rollback.
#pragma once

#include <string>

#include "platform/error.hpp"

namespace tarvo {

inline constexpr const char* legacyServiceNames[] = {"TarvoRealNodeV11", "TarvoNodeHeadlessV1"};

std::string serviceDisplayName();
std::string serviceDescription();

// Whether a line of `schtasks /Query /FO CSV /NH` names an older agent's
// auto-start task (the Studio Media Node's tasks are not ours to judge).
bool isLegacyTaskLine(const std::string& line);

// Registers the service if it does not exist, else upgrades it in place.
Status upgradeExistingService();

// The first registration.
Status install();

// Copies the running executable to target: a staging copy beside it whose
// bytes are read back and checked against what was read, then activated.
Status copySelf(const std::string& target);

bool sameExecutablePath(const std::string& source, const std::string& target);

Status configureServiceRecovery();

}  // namespace tarvo
