#include "inference/ollama_runtime.hpp"

namespace tarvo {

// This build installs no managed copy yet, so there is never one to launch: a
// server that the owner runs is used when it answers, and nothing happens otherwise.
void startLocalOllamaIfNeeded() {}

}  // namespace tarvo
