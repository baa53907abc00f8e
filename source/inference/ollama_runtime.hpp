#pragma once

namespace tarvo {

// Makes sure a local model server runs, launching the managed copy when none
// answers. Failures go to the agent log.
void startLocalOllamaIfNeeded();

}  // namespace tarvo
