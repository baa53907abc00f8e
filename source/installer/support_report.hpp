// The support report: what Tarvo Support needs to see why a node is idle,
// in one ZIP the owner can send, and no secret of the node in it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "installer/diagnosis.hpp"
#include "platform/error.hpp"

namespace tarvo {

// Every secret the node holds that is readable here (the node token, the
// invitation's token, the media key) and the owner's address in the clear.
std::vector<std::string> nodeSecrets();

// The text with each secret removed, e-mail addresses masked as the setup
// window masks them, and what looks like a request signature or a one-time
// password removed.
std::string redactForReport(std::string_view text, const std::vector<std::string>& secrets);

// The name of the first archive entry that holds one of the secrets (ignoring
// letter case), or empty when none does; an archive that cannot be read back
// counts as holding one.
std::string entryHoldingSecret(std::string_view archive, const std::vector<std::string>& secrets);

// Writes the report to path. It is not written when the finished archive
// still holds a secret ("the support report was not written: ...").
Status writeSupportReport(const std::string& path, const DiagnosisFacts& facts,
                          const std::vector<DiagnosisLine>& lines);

}  // namespace tarvo
