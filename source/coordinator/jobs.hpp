// One inference job: claim, checks, generation on the local model server,
// completion. A job that the node will not run is dropped without a word to
// the coordinator.
#pragma once

#include <cstdint>
#include <string>

namespace tarvo {

inline constexpr std::int64_t defaultOutputTokens = 256;
inline constexpr std::int64_t maxOutputTokens = 4096;
inline constexpr std::size_t maxPromptBytes = 4000;
inline constexpr std::size_t maxResultBytes = 16000;

// A job as a claim hands it out, on either channel.
struct claimedJob {
  std::string JobID;
  std::string LeaseID;
  std::string Model;
  std::string DataClass;
  std::string Prompt;
  std::int64_t MaxOutputTokens = 0;
};

std::int64_t effectiveOutputTokens(std::int64_t requested);

void cloudJobOnly();

}  // namespace tarvo
