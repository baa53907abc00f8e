#include "coordinator/jobs.hpp"

#include <fmt/printf.h>

#include <chrono>
#include <string>
#include <thread>

#include "coordinator/cloud.hpp"
#include "coordinator/cloud_pacing.hpp"
#include "coordinator/cloud_request.hpp"
#include "foundation/agent_log.hpp"
#include "foundation/log_throttle.hpp"
#include "inference/model_catalog.hpp"
#include "inference/ollama_client.hpp"
#include "platform/text.hpp"

namespace tarvo {

namespace {

using namespace std::chrono_literals;

constexpr auto claimTimeout = 9s;
constexpr auto completeTimeout = 12s;
// A finished job is sent again while its completion got no answer, with the
// same job and lease ids, within a window that ends well before its lease.
constexpr int completionTries = 3;
constexpr auto completionWindow = 60s;
constexpr auto completionPause = 2s;
constexpr auto generationTimeout = 300s;
constexpr std::size_t generationReadCap = 65536;

// Sends the completion until the coordinator answers (any status ends the
// tries) or the tries or their window run out. A request that failed
// leaves no connection to reuse, so each try opens its own.
Result<CloudResponse> deliverCompletion(const std::string& token, const json::Json& completion,
                                        int& tries) {
  const auto until = std::chrono::steady_clock::now() + completionWindow;
  for (tries = 1;; ++tries) {
    auto done = cloudRequest("/tarvo/node/api/complete", token, completion, completeTimeout);
    if (cloudAnswered(done) || tries >= completionTries) return done;
    const auto pause = completionPause * tries;
    if (std::chrono::steady_clock::now() + pause + completeTimeout > until) return done;
    std::this_thread::sleep_for(pause);
  }
}

std::optional<claimedJob> parseClaim(const std::string& body) {
  auto document = json::parse(body);
  if (!document || !document->is_object()) return std::nullopt;
  bool ok = false;
  if (!json::readBool(*document, "ok", ok) || !ok) return std::nullopt;
  const json::Json* job = json::member(*document, "job");
  if (job == nullptr || !job->is_object()) return std::nullopt;
  claimedJob claimed;
  if (!json::readString(*job, "job_id", claimed.JobID) ||
      !json::readString(*job, "lease_id", claimed.LeaseID) ||
      !json::readString(*job, "model", claimed.Model) ||
      !json::readString(*job, "data_class", claimed.DataClass) ||
      !json::readString(*job, "prompt", claimed.Prompt) ||
      !json::readInt(*job, "max_output_tokens", claimed.MaxOutputTokens)) {
    return std::nullopt;
  }
  return claimed;
}

// The job is one this node runs: a real lease, public data, a model it may
// serve and has, a prompt of sensible size. Checked in this order, so the
// model server is asked only for jobs that pass the cheap checks.
bool acceptable(const claimedJob& job) {
  if (job.JobID.empty() || job.LeaseID.empty()) return false;
  if (job.DataClass != "public") return false;
  if (!cloudModelAllowed(job.Model) || !modelPresentNamed(job.Model)) return false;
  return !job.Prompt.empty() && job.Prompt.size() <= maxPromptBytes;
}

struct generated {
  std::string Response;
  std::int64_t EvalCount = 0;
  std::int64_t TotalDuration = 0;
};

std::optional<generated> runJob(const claimedJob& job) {
  auto answer = ollamaGenerate(job.Model, job.Prompt, effectiveOutputTokens(job.MaxOutputTokens),
                               generationTimeout, generationReadCap);
  if (!answer) {
    appendLog("cloud_local_inference_error");
    return std::nullopt;
  }
  if (answer->status != 200) {
    appendLog("cloud_local_inference_status_error");
    return std::nullopt;
  }
  auto document = json::parseFirstValue(answer->body);
  if (!document || !document->is_object()) return std::nullopt;
  generated result;
  if (!json::readString(*document, "response", result.Response) ||
      !json::readInt(*document, "eval_count", result.EvalCount) ||
      !json::readInt(*document, "total_duration", result.TotalDuration)) {
    return std::nullopt;
  }
  if (trimSpace(result.Response).empty() || result.Response.size() > maxResultBytes) {
    return std::nullopt;
  }
  return result;
}

}  // namespace

std::int64_t effectiveOutputTokens(std::int64_t requested) {
  if (requested < 1) return defaultOutputTokens;
  if (requested > maxOutputTokens) return maxOutputTokens;
  return requested;
}

void cloudJobOnly() {
  // Both triggers (the poller and the 15-second tick) meet this gate, so a
  // pause the coordinator asked for holds whichever of them comes first.
  if (cloudCallWait(cloudCallKind::claim) > Duration::zero()) return;
  auto state = cloudConfig();
  if (!state || !nodeJobsEnabled()) return;

  auto claim =
      cloudRequest("/tarvo/node/api/claim", state->Token, json::Json::object(), claimTimeout);
  noteCloudAnswer(cloudCallKind::claim, claim, claimPollInterval());
  if (!claim) {
    appendClaimLog("cloud_claim_request_failed");
    return;
  }
  if (claim->status != 200) {
    appendClaimLog(fmt::sprintf("cloud_claim_http_%d", claim->status));
    return;
  }
  auto job = parseClaim(claim->body);
  if (!job || !acceptable(*job)) return;

  auto result = runJob(*job);
  if (!result) return;

  json::Json completion = {
      {"job_id", job->JobID},
      {"lease_id", job->LeaseID},
      {"result", result->Response},
      {"output_tokens", result->EvalCount},
      {"duration_ns", result->TotalDuration},
  };
  int tries = 0;
  auto done = deliverCompletion(state->Token, completion, tries);
  if (!cloudAnswered(done)) {
    appendLog(fmt::sprintf("cloud_job_completion_undelivered: %s after %d tries: %s", job->JobID,
                           tries, done.error().text));
    return;
  }
  if (tries > 1) {
    appendLog(fmt::sprintf("cloud_job_completion_answered_after_tries: %s %d", job->JobID, tries));
  }
  if (done && done->status == 200) appendLog("cloud_job_completion_acknowledged");
}

}  // namespace tarvo
