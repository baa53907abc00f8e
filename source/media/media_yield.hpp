// What the media companions give back while the computer's owner needs the
// graphics card: ComfyUI its memory, the worker its appetite for new jobs.
// Each speaks only to the companion this service started, on 127.0.0.1.
#pragma once

#include <string_view>

#include "platform/error.hpp"
#include "platform/http_transport.hpp"

namespace tarvo {

// Asks the ComfyUI this service started to unload its models and free its
// cached memory (POST /free {"free_memory":true,"unload_models":true}).
// ComfyUI only sets flags there that its prompt worker acts on between
// prompts, so a prompt that runs finishes first. With no ComfyUI of this
// service on its port nothing is asked, and nothing of the node's needs
// freeing: that is success.
Status askComfyToFreeMemory();

// Whether the ComfyUI this service started has prompts running or waiting
// (GET /queue); false when it is not the node's, not running, or does not
// answer in time.
bool comfyQueueBusy();

// Makes (aside) or removes the marker in the worker's job folder that has
// the worker answer new jobs 503 with a Retry-After, while the jobs it has
// taken run and are delivered. Does nothing where there is no job folder
// (no media runtime); a failure is told once in the agent log.
void setWorkerStandAside(bool aside);

// The worker's health request (GET /v1/health on 127.0.0.1), signed with
// the node's media key as the coordinator signs its own: the worker answers
// it only for that key.
platform::HttpRequest workerHealthRequest(std::string_view secret);

// Whether the worker this service started has media jobs taken and not
// finished, queued ones included (its signed /v1/health). False when it is
// not the node's, not running or cannot be asked: then the graphics card's
// load is not the node's own.
bool mediaJobRunning();

}  // namespace tarvo
