// Per-job cost of the agent's job task against the same HTTP exchanges made
// by a minimal libcurl client that reuses its connections.
//
//   tarvo_job_bench agent N            runs the job task N times (the data
//                                      root and identity come from the
//                                      environment, as in the service)
//   tarvo_job_bench reference N TOKEN  makes N times: model list, claim,
//                                      model list, generation, completion
//
// Each prints the mean seconds per job and the number of jobs completed.
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "build_settings.hpp"
#include "coordinator/cloud.hpp"
#include "coordinator/jobs.hpp"
#include "foundation/agent_log.hpp"
#include "foundation/files.hpp"
#include "foundation/json_read.hpp"
#include "foundation/paths.hpp"
#include "inference/ollama_client.hpp"

namespace {

using Clock = std::chrono::steady_clock;

int completions() {
  auto log = tarvo::readFileCapped(tarvo::agentLogPath(), 64 << 20);
  if (!log) return 0;
  int count = 0;
  for (std::size_t at = 0;
       (at = log->find("cloud_job_completion_acknowledged", at)) != std::string::npos; ++at) {
    ++count;
  }
  return count;
}

int agent(int jobs) {
  tarvo::setCloudRuntime(true, true);
  auto start = Clock::now();
  for (int i = 0; i < jobs; ++i) tarvo::cloudJobOnly();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%.6f %d\n", seconds / jobs, completions());
  return 0;
}

size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

struct Exchange {
  CURL* handle;
  curl_slist* headers = nullptr;
};

std::string call(Exchange& exchange, const std::string& url, const std::string* body) {
  std::string answer;
  curl_easy_setopt(exchange.handle, CURLOPT_URL, url.c_str());
  if (body != nullptr) {
    curl_easy_setopt(exchange.handle, CURLOPT_POSTFIELDS, body->c_str());
    curl_easy_setopt(exchange.handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
  } else {
    curl_easy_setopt(exchange.handle, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(exchange.handle, CURLOPT_WRITEDATA, &answer);
  if (curl_easy_perform(exchange.handle) != CURLE_OK) return {};
  return answer;
}

Exchange open(const std::string& token) {
  Exchange exchange{curl_easy_init()};
  curl_easy_setopt(exchange.handle, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(exchange.handle, CURLOPT_CAINFO, TARVO_TRUSTED_CA_FILE);
  curl_easy_setopt(exchange.handle, CURLOPT_NOPROXY, "*");
  exchange.headers = curl_slist_append(exchange.headers, "Content-Type: application/json");
  exchange.headers = curl_slist_append(exchange.headers, "Accept: application/json");
  if (!token.empty()) {
    exchange.headers =
        curl_slist_append(exchange.headers, ("Authorization: Bearer " + token).c_str());
  }
  curl_easy_setopt(exchange.handle, CURLOPT_HTTPHEADER, exchange.headers);
  return exchange;
}

int reference(int jobs, const std::string& token) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  Exchange cloud = open(token);
  Exchange local = open("");
  const std::string origin = TARVO_CLOUD_ORIGIN;
  const std::string tags = std::string(tarvo::ollamaBaseURL) + "/api/tags";
  const std::string empty = "{}";
  int completed = 0;
  auto start = Clock::now();
  for (int i = 0; i < jobs; ++i) {
    call(local, tags, nullptr);
    auto claim = tarvo::json::parse(call(cloud, origin + "/tarvo/node/api/claim", &empty));
    if (!claim || !(*claim)["job"].is_object()) continue;
    const auto& job = (*claim)["job"];
    call(local, tags, nullptr);
    std::string generation = tarvo::generationRequestBody(
        job["model"], job["prompt"],
        tarvo::effectiveOutputTokens(job.value("max_output_tokens", 0)));
    auto answer = tarvo::json::parse(
        call(local, std::string(tarvo::ollamaBaseURL) + "/api/generate", &generation));
    if (!answer) continue;
    tarvo::json::Json completion = {{"job_id", job["job_id"]},
                                    {"lease_id", job["lease_id"]},
                                    {"result", (*answer)["response"]},
                                    {"output_tokens", (*answer)["eval_count"]},
                                    {"duration_ns", (*answer)["total_duration"]}};
    std::string body = completion.dump();
    call(cloud, origin + "/tarvo/node/api/complete", &body);
    long status = 0;
    curl_easy_getinfo(cloud.handle, CURLINFO_RESPONSE_CODE, &status);
    if (status == 200) ++completed;
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%.6f %d\n", seconds / jobs, completed);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "agent") return agent(std::atoi(argv[2]));
  if (argc >= 4 && std::string(argv[1]) == "reference") {
    return reference(std::atoi(argv[2]), argv[3]);
  }
  std::fprintf(stderr, "usage: tarvo_job_bench agent N | reference N TOKEN\n");
  return 2;
}
