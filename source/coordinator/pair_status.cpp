#include "coordinator/pair_status.hpp"

#include <chrono>

#include "foundation/json_read.hpp"

namespace tarvo {

namespace {
constexpr auto pairStatusTimeout = std::chrono::seconds(9);
}  // namespace

Result<CloudResponse> requestPairStatus(const std::string& token) {
  return cloudRequest("/tarvo/node/api/pair/status", token, json::Json::object(),
                      pairStatusTimeout);
}

std::optional<pairStatusAnswer> parsePairStatus(std::string_view body) {
  auto document = json::parse(body);
  if (!document || !document->is_object()) return std::nullopt;
  pairStatusAnswer answer;
  if (!json::readBool(*document, "ok", answer.OK) ||
      !json::readString(*document, "state", answer.State) ||
      !json::readString(*document, "node_id", answer.NodeID) ||
      !json::readString(*document, "wallet_state", answer.WalletState) ||
      !json::readBool(*document, "jobs_enabled", answer.JobsEnabled)) {
    return std::nullopt;
  }
  return answer;
}

bool confirmsActiveNode(const pairStatusAnswer& answer, const std::string& nodeID) {
  return answer.OK && answer.State == "active" && !answer.NodeID.empty() && answer.NodeID == nodeID;
}

}  // namespace tarvo
