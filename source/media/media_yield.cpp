#include "media/media_yield.hpp"

#include <fmt/printf.h>

#include <chrono>
#include <string>

#include "foundation/agent_log.hpp"
#include "foundation/digest.hpp"
#include "foundation/files.hpp"
#include "foundation/http_client.hpp"
#include "foundation/json_read.hpp"
#include "media/media_paths.hpp"
#include "media/media_processes.hpp"
#include "platform/file.hpp"
#include "platform/text.hpp"

namespace tarvo {

namespace {

using namespace std::chrono_literals;

// The worker's name for the marker (OWNER_PAUSED in tarvo_node_worker.py).
constexpr const char* workerPauseMarkerName = "owner-paused";
// Both companions answer these from memory at once; a companion that takes
// longer is treated as not answering rather than holding up the owner.
constexpr auto companionPatience = 5s;
constexpr std::size_t freeAnswerCap = 4096;
// The queue lists whole graphs; one this large is not empty.
constexpr std::size_t queueAnswerCap = std::size_t{4} * 1024 * 1024;
constexpr std::size_t healthAnswerCap = 65536;
constexpr std::size_t sharedKeyCap = 4096;

std::string comfyURL(const char* path) {
  return std::string("http://") + comfyListenAddress + ":" + comfyPort + path;
}

bool nonEmptyList(const json::Json& document, std::string_view key) {
  const json::Json* list = json::member(document, key);
  return list != nullptr && list->is_array() && !list->empty();
}

}  // namespace

Status askComfyToFreeMemory() {
  if (!comfyOwnsItsPort()) return {};
  json::OrderedJson body;
  body["free_memory"] = true;
  body["unload_models"] = true;
  platform::HttpRequest request;
  request.method = "POST";
  request.url = comfyURL("/free");
  request.headers = {{"Content-Type", "application/json"}};
  request.body = body.dump();
  auto answer = httpSendText(clientWithoutRedirects(companionPatience), request, freeAnswerCap);
  if (!answer) return fail(wrap(answer.error(), "asking ComfyUI to free its memory"));
  if (answer->status != 200) {
    return fail(fmt::sprintf("asking ComfyUI to free its memory: HTTP %d", answer->status));
  }
  return {};
}

bool comfyQueueBusy() {
  if (!comfyOwnsItsPort()) return false;
  auto answer =
      httpGetText(clientWithoutRedirects(companionPatience), comfyURL("/queue"), queueAnswerCap);
  if (!answer || answer->status != 200) return false;
  if (answer->body.size() >= queueAnswerCap) return true;
  auto document = json::parseFirstValue(answer->body);
  if (!document) return false;
  return nonEmptyList(*document, "queue_running") || nonEmptyList(*document, "queue_pending");
}

void setWorkerStandAside(bool aside) {
  const std::string folder = mediaWorkerDataDir();
  const std::string marker = joinPath({folder, workerPauseMarkerName});
  std::string failure;
  if (auto kind = platform::itemKind(folder); !kind) {
    failure = kind.error().text;
  } else if (*kind != platform::ItemKind::folder) {
    // No job folder, no worker to hold back (a link there is never
    // written through: the trusted tree is judged elsewhere).
  } else if (aside) {
    // Made exclusively, so that nothing planted under the name is opened
    // and written through; and private, so that the worker, which may
    // write this folder, cannot lift the pause itself.
    auto made = platform::writeNewFile(marker, "");
    if (!made && made.error().kind != ErrorKind::alreadyExists) failure = made.error().text;
  } else if (auto removed = removeFileIfPresent(marker); !removed) {
    failure = removed.error().text;
  }
  appendLogOnChange("worker stand-aside", failure.empty()
                                              ? std::string()
                                              : fmt::sprintf("media_worker_%s_failed: %s",
                                                             aside ? "pause" : "resume", failure));
}

platform::HttpRequest workerHealthRequest(std::string_view secret) {
  const std::string stamp = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count());
  const std::string target = "/v1/health";
  platform::HttpRequest request;
  request.url = std::string("http://127.0.0.1:") + mediaWorkerPort + target;
  request.headers = {{"X-Node-Timestamp", stamp},
                     {"X-Node-Signature", hmacSha256Hex(secret, stamp + ".GET." + target + ".")}};
  return request;
}

bool mediaJobRunning() {
  if (!mediaWorkerOwnsItsPort()) return false;
  auto key = readFileCapped(mediaSharedKeyPath(), sharedKeyCap);
  if (!key) return false;
  auto answer = httpSendText(clientWithoutRedirects(companionPatience),
                             workerHealthRequest(trimSpace(*key)), healthAnswerCap);
  if (!answer || answer->status != 200) return false;
  auto document = json::parseFirstValue(answer->body);
  if (!document) return false;
  std::int64_t running = 0;
  return json::readInt(*document, "running_jobs", running) && running > 0;
}

}  // namespace tarvo
