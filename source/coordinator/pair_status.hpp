// The pair-status exchange, which both the installer (enrollment state) and
// the service (coordinator heartbeat) use to learn whether the coordinator
// holds this coordinator identity as active.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "coordinator/cloud_request.hpp"

namespace tarvo {

// The answer keys of "/tarvo/node/api/pair/status"; absent keys stay zero.
struct pairStatusAnswer {
  bool OK = false;
  std::string State;
  std::string NodeID;
  std::string WalletState;
  bool JobsEnabled = false;
};

// The call itself: the node token as bearer, an empty object, 9 seconds.
Result<CloudResponse> requestPairStatus(const std::string& token);

// nullopt when the body is not a JSON object or a key has the wrong type.
std::optional<pairStatusAnswer> parsePairStatus(std::string_view body);

// True when the answer says "ok", "active" and names this very node.
bool confirmsActiveNode(const pairStatusAnswer& answer, const std::string& nodeID);

}  // namespace tarvo
