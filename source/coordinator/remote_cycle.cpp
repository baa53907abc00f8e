#include "coordinator/remote_cycle.hpp"

#include <algorithm>

#include "coordinator/heartbeat.hpp"
#include "coordinator/invitation.hpp"
#include "coordinator/jobs.hpp"
#include "foundation/agent_log.hpp"
#include "foundation/hardware.hpp"
#include "foundation/http_client.hpp"
#include "inference/model_catalog.hpp"
#include "inference/ollama_client.hpp"
#include "platform/text.hpp"

namespace tarvo {

namespace {

using namespace std::chrono_literals;

constexpr auto heartbeatTimeout = 8s;
constexpr auto claimTimeout = 8s;
constexpr auto completeTimeout = 10s;
constexpr auto generationTimeout = 300s;
constexpr std::size_t generationReadCap = 65536;
constexpr const char* bridgeModel = "qwen3:4b-instruct";
constexpr const char* preferredModels[] = {"qwen3.5:2b-q4_K_M", "qwen3:4b-instruct"};

// The job id is "job"."job_id", else "job"."id"; the lease the top-level
// "lease_id", else the job's own.
std::optional<claimedJob> parseBridgeClaim(const std::string& body) {
  auto document = json::parse(body);
  if (!document || !document->is_object()) return std::nullopt;
  const json::Json* job = json::member(*document, "job");
  if (job == nullptr || !job->is_object()) return std::nullopt;
  claimedJob claimed;
  std::string id, jobLease;
  if (!json::readString(*job, "id", id) || !json::readString(*job, "job_id", claimed.JobID) ||
      !json::readString(*job, "model", claimed.Model) ||
      !json::readString(*job, "data_class", claimed.DataClass) ||
      !json::readString(*job, "prompt", claimed.Prompt) ||
      !json::readString(*job, "lease_id", jobLease) ||
      !json::readInt(*job, "max_output_tokens", claimed.MaxOutputTokens) ||
      !json::readString(*document, "lease_id", claimed.LeaseID)) {
    return std::nullopt;
  }
  if (claimed.JobID.empty()) claimed.JobID = id;
  if (claimed.LeaseID.empty()) claimed.LeaseID = jobLease;
  return claimed;
}

bool acceptable(const claimedJob& job) {
  // An empty prompt is the bridge's business on this channel.
  return job.DataClass == "public" && cloudModelAllowed(job.Model) &&
         modelPresentNamed(job.Model) && job.Prompt.size() <= maxPromptBytes;
}

void runBridgeJob(const std::string& base, const std::string& token) {
  auto claim = privateHTTP("POST", base + "/claim", json::Json::object(), token, claimTimeout);
  if (!claim) {
    appendLog("claim_failed: " + claim.error().text);
    return;
  }
  auto job = parseBridgeClaim(*claim);
  if (!job || job->JobID.empty() || job->LeaseID.empty()) return;
  if (!acceptable(*job)) {
    appendLog("claim_refused_not_public_or_model_mismatch");
    return;
  }

  auto answer = ollamaGenerate(job->Model, job->Prompt, effectiveOutputTokens(job->MaxOutputTokens),
                               generationTimeout, generationReadCap);
  if (!answer) {
    appendLog("inference_error");
    return;
  }
  if (answer->status != 200) {
    appendLog("inference_http_failure");
    return;
  }
  auto document = json::parseFirstValue(answer->body);
  std::string response;
  std::int64_t evalCount = 0, totalDuration = 0;
  if (!document || !document->is_object() || !json::readString(*document, "response", response) ||
      !json::readInt(*document, "eval_count", evalCount) ||
      !json::readInt(*document, "total_duration", totalDuration) || trimSpace(response).empty()) {
    appendLog("inference_empty");
    return;
  }

  json::Json completion = {
      {"job_id", job->JobID},       {"lease_id", job->LeaseID},
      {"status", "completed"},      {"result", bridgeResultText(response)},
      {"output_tokens", evalCount}, {"duration_ns", totalDuration},
  };
  auto done = privateHTTP("POST", base + "/complete", completion, token, completeTimeout);
  if (!done) {
    appendLog("completion_failed: " + done.error().text);
    return;
  }
  appendLog("job_completed_confirmed");
}

}  // namespace

Result<std::string> privateHTTP(const std::string& method, const std::string& url,
                                const std::optional<json::Json>& payload, const std::string& token,
                                std::chrono::milliseconds timeout) {
  platform::HttpRequest request;
  request.method = method;
  request.url = url;
  request.headers = {{"Authorization", "Bearer " + token}, {"Accept", "application/json"}};
  if (payload) {
    try {
      request.body = payload->dump();
    } catch (const json::Json::exception& error) {
      return fail(std::string("encoding the request: ") + error.what(), ErrorKind::invalidData);
    }
    request.headers.emplace_back("Content-Type", "application/json");
  }
  HttpClient client;
  client.timeout = timeout;
  // The request carries the node token: following a redirect would hand it
  // to whatever host the answer names.
  client.checkRedirect = [](const Url&, std::size_t) -> std::optional<Error> {
    return Error{"redirect not allowed", ErrorKind::accessDenied, 0, nullptr};
  };
  auto answer = httpSendText(client, std::move(request), bridgeResponseCap);
  if (!answer) return fail(answer.error());
  if (answer->status < 200 || answer->status > 299) {
    return fail("HTTP " + std::to_string(answer->status));
  }
  return std::move(answer->body);
}

std::vector<std::string> remoteReadyModelNames() {
  std::vector<std::string> names;
  for (const char* name : preferredModels) {
    if (modelPresentNamed(name)) names.emplace_back(name);
  }
  for (const auto& [name, qualified] : loadQualifiedModels()) {
    if (!qualified) continue;
    if (std::ranges::find(preferredModels, name) != std::end(preferredModels)) continue;
    if (modelRegistered(name) && modelPresentNamed(name)) names.push_back(name);
  }
  return names;
}

json::Json bridgeHeartbeatBody(const std::vector<std::string>& models, bool jobsEnabled,
                               const std::string& gpuText) {
  return {
      {"models", models},
      {"model", bridgeModel},
      {"accepting", jobsEnabled && !models.empty()},
      {"capacity", 1},
      {"gpu", gpuText},
      {"vram_mb", vramMBFromGPU(gpuText)},
      {"video_capable", maxSingleGPUVRAMMB(gpuText) >= 8192},
  };
}

std::string bridgeResultText(const std::string& response) {
  if (response.size() <= maxResultBytes) return validUTF8(response);
  std::string_view whole = cutUTF8(response, maxResultBytes);
  std::string text = validUTF8(whole);
  if (whole.size() < maxResultBytes) text += "\xEF\xBF\xBD";
  return text;
}

void remoteCycle() {
  auto record = loadInvitation();
  if (!record || !record->Enabled) return;
  const std::string base = record->BridgeURL + "/v1/nodes/" + record->NodeID;

  std::vector<std::string> models = remoteReadyModelNames();
  const std::string gpu = gpuStatus();
  auto beat =
      privateHTTP("POST", base + "/heartbeat", bridgeHeartbeatBody(models, record->EnableJobs, gpu),
                  record->NodeToken, heartbeatTimeout);
  if (!beat) {
    appendLog("remote_heartbeat_failed: " + beat.error().text);
    return;
  }
  appendLog("remote_heartbeat_accepted");
  if (startEnsureMediaRuntime.bound()) startEnsureMediaRuntime(maxSingleGPUVRAMMB(gpu));

  if (!record->EnableJobs || models.empty()) return;
  runBridgeJob(base, record->NodeToken);
}

}  // namespace tarvo
