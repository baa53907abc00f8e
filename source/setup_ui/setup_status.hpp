// The status document that the installer publishes for the setup window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace tarvo {

struct setupPublicStatus {
  std::string UpdatedUTC;
  std::string Message;
  std::string NodeID;
  std::string MaskedEmail;
  std::string WalletState;
  std::int64_t Stage = 0;
  std::string Phase;
  std::vector<std::string> History;
};

inline constexpr std::size_t setupHistoryLimit = 80;

// Both sides read at most this much of the status document. Progress lines
// may carry a tool's whole error output, so the document can grow well beyond
// its usual few kilobytes; a longer one is decoded as far as this reaches.
inline constexpr std::size_t setupStatusReadLimit = 8 * 1024 * 1024;

// What a publish starts from when there is no document: stage 1, "running".
setupPublicStatus setupDefaultStatus();

// Two-space indented JSON, the fields in declaration order, every field present.
std::string encodeSetupStatus(const setupPublicStatus& status);

// Decodes a document over `status`: unknown keys are ignored, key names match
// regardless of letter case, absent and null keys leave their field alone, a
// value of the wrong type leaves its field alone and decoding goes on. A
// document that breaks off keeps every field decoded before the break. Any
// of these faults makes the result an error, whatever was decoded.
Status decodeSetupStatus(std::string_view bytes, setupPublicStatus& status);

}  // namespace tarvo
