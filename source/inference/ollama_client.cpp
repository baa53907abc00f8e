#include "inference/ollama_client.hpp"

#include <fmt/printf.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "foundation/agent_log.hpp"
#include "foundation/http_client.hpp"
#include "inference/model_catalog.hpp"
#include "platform/text.hpp"

namespace tarvo {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t tagsReadCap = 1048576;
constexpr std::size_t inventoryReadCap = 2097152;
constexpr std::size_t showReadCap = 2097152;
constexpr std::size_t testAnswerCap = 524288;
constexpr std::size_t pullLineCap = 1048576;
constexpr std::size_t loadedListCap = 1048576;
constexpr std::size_t unloadAnswerCap = 65536;
// The model server answers both at once, without touching a model's
// weights; longer would only keep the owner waiting for the card.
constexpr auto loadedListTimeout = 5s;
constexpr auto unloadTimeout = 5s;
constexpr std::int64_t maxContextLength = 16777216;
constexpr int pullAttempts = 3;
constexpr auto pullRetryPause = 3s;
constexpr auto pullProgressEvery = 12s;
constexpr std::size_t rawTextLimit = 300;

std::string url(const char* path) {
  return std::string(ollamaBaseURL) + path;
}

// A client whose redirects follow the platform default (the server never
// sends any); the download policy, where a call asks for it, refuses them all.
HttpClient localClient(std::chrono::milliseconds timeout, bool downloadPolicy) {
  HttpClient client = downloadPolicy ? safeClient(timeout) : HttpClient{};
  client.timeout = timeout;
  client.stallTimeout = 0ms;
  return client;
}

platform::HttpRequest jsonPost(const char* path, std::string body) {
  platform::HttpRequest request;
  request.method = "POST";
  request.url = url(path);
  request.headers = {{"Content-Type", "application/json"}};
  request.body = std::move(body);
  return request;
}

std::optional<json::Json> tagsListing(std::chrono::milliseconds timeout, std::size_t cap) {
  platform::HttpRequest request;
  request.url = url("/api/tags");
  auto answer = httpSendText(localClient(timeout, false), request, cap);
  if (!answer || answer->status != 200) return std::nullopt;
  auto document = json::parseFirstValue(answer->body);
  if (!document || !(document->is_object() || document->is_null())) return std::nullopt;
  return document;
}

std::string stringAt(const json::Json& object, std::string_view key) {
  std::string value;
  json::readString(object, key, value);
  return value;
}

const json::Json& listedModels(const json::Json& tags) {
  static const json::Json empty = json::Json::array();
  const json::Json* models = json::member(tags, "models");
  return models != nullptr && models->is_array() ? *models : empty;
}

bool listedIn(const json::Json& tags, const std::string& name) {
  for (const auto& model : listedModels(tags)) {
    if (stringAt(model, "name") == name || stringAt(model, "model") == name) return true;
  }
  return false;
}

std::string rawForMessage(const std::string& body) {
  std::string raw(trimSpace(body));
  if (raw.size() > rawTextLimit) raw = raw.substr(0, rawTextLimit) + "...(truncated)";
  return raw;
}

Status unloadModel(const std::string& name) {
  json::OrderedJson body;
  body["keep_alive"] = 0;
  body["model"] = name;
  auto answer = httpSendText(localClient(unloadTimeout, true),
                             jsonPost("/api/generate", body.dump()), unloadAnswerCap);
  const std::string step = "unloading " + name;
  if (!answer) return fail(wrap(answer.error(), step));
  if (answer->status != 200) {
    return fail(fmt::sprintf("%s: HTTP %d: %s", step, answer->status, rawForMessage(answer->body)));
  }
  // The unload is confirmed by its status alone: servers older than the
  // "done_reason" field answer it all the same.
  if (auto document = json::parseFirstValue(answer->body)) {
    if (std::string error = stringAt(*document, "error"); !error.empty()) {
      return fail(step + ": " + error);
    }
  }
  return {};
}

}  // namespace

std::string goQuoted(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

json::OrderedJson inventoryJson(const modelInventory& model) {
  json::OrderedJson document;
  document["name"] = model.Name;
  document["size_bytes"] = model.SizeBytes;
  document["digest"] = model.Digest;
  document["family"] = model.Family;
  document["parameter_size"] = model.ParameterSize;
  document["quantization"] = model.Quantization;
  document["context_length"] = model.ContextLength;
  document["capabilities"] = model.Capabilities;
  document["vram_required_mb"] = model.VRAMRequiredMB;
  return document;
}

std::string generationRequestBody(const std::string& model, const std::string& prompt,
                                  std::int64_t numPredict) {
  json::OrderedJson body;
  body["model"] = model;
  body["prompt"] = prompt;
  body["stream"] = false;
  body["think"] = false;
  body["options"] = {{"num_predict", numPredict}};
  return body.dump(-1, ' ', false, json::OrderedJson::error_handler_t::replace);
}

bool modelPresentNamed(const std::string& name) {
  auto tags = tagsListing(6s, tagsReadCap);
  if (!tags) return false;
  if (listedIn(*tags, name)) return true;
  std::string_view last(name);
  if (auto slash = last.rfind('/'); slash != std::string_view::npos) last.remove_prefix(slash + 1);
  if (last.find(':') != std::string_view::npos) return false;
  return modelPresentNamed(name + ":latest");
}

Status pullModelNamed(const std::string& name, const std::string& approxSize) {
  Status last;
  for (int attempt = 1; attempt <= pullAttempts; ++attempt) {
    if (attempt > 1) {
      progress("Qwen %s: retrying after a transient write error (attempt %d/3)...", name, attempt);
      std::this_thread::sleep_for(pullRetryPause);
    }
    last = pullModelNamedOnce(name, approxSize);
    if (last) return last;
    if (last.error().text.find("Access is denied") == std::string::npos) return last;
  }
  return last;
}

Status pullModelNamedOnce(const std::string& name, const std::string& approxSize) {
  if (modelPresentNamed(name)) {
    progress("Qwen %s already installed; existing models are preserved.", name);
    return {};
  }
  progress("Downloading Qwen %s (%s). Existing models will not be removed.", name, approxSize);

  json::OrderedJson body;
  body["model"] = name;
  body["stream"] = true;
  auto request = jsonPost("/api/pull", body.dump());
  HttpClient client = localClient(90min, false);

  std::string pending;
  std::optional<Error> streamError;
  auto lastReport = Clock::now() - 30s;
  auto handleLine = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto document = json::parse(line);
    if (!document || !document->is_object()) return true;
    std::string error = stringAt(*document, "error");
    if (!error.empty()) {
      streamError = Error{"Ollama pull: " + error, ErrorKind::other, 0, nullptr};
      return false;
    }
    if (Clock::now() - lastReport > pullProgressEvery) {
      std::int64_t total = 0, completed = 0;
      json::readInt(*document, "total", total);
      json::readInt(*document, "completed", completed);
      if (total < 1) {
        progress("Qwen: %s", stringAt(*document, "status"));
      } else {
        // The server's numbers are outside input: no product of them may overflow.
        completed = std::clamp<std::int64_t>(completed, 0, total);
        progress("Qwen download: %d%%", static_cast<int>(static_cast<double>(completed) * 100.0 /
                                                         static_cast<double>(total)));
      }
      lastReport = Clock::now();
    }
    return true;
  };
  int status = 0;
  auto response = httpSend(
      client, request,
      [&](std::string_view chunk) {
        while (!chunk.empty()) {
          auto newline = chunk.find('\n');
          std::string_view piece = chunk.substr(0, newline);
          if (pending.size() + piece.size() > pullLineCap) {
            streamError = Error{"pull progress line longer than 1048576 bytes",
                                ErrorKind::invalidData, 0, nullptr};
            return false;
          }
          if (newline == std::string_view::npos) {
            pending.append(piece);
            return true;
          }
          pending.append(piece);
          bool goOn = handleLine(pending);
          pending.clear();
          if (!goOn) return false;
          chunk.remove_prefix(newline + 1);
        }
        return true;
      },
      [&](const platform::HttpResponse& answer) {
        status = answer.status;
        return answer.status == 200;
      });
  if (!response) return fail(wrap(response.error(), "Qwen download could not start"));
  if (response->status != 200) return fail(fmt::sprintf("Qwen download HTTP %d", response->status));
  if (streamError) return fail(*streamError);
  if (!pending.empty() && !handleLine(pending) && streamError) return fail(*streamError);

  if (modelPresentNamed(name)) {
    progress("Qwen model downloaded and verified in Ollama tags.");
    return {};
  }
  return fail("Qwen pull ended without model in Ollama /api/tags");
}

Result<HttpTextResponse> ollamaGenerate(const std::string& model, const std::string& prompt,
                                        std::int64_t numPredict, std::chrono::milliseconds timeout,
                                        std::size_t cap) {
  auto request = jsonPost("/api/generate", generationRequestBody(model, prompt, numPredict));
  return httpSendText(localClient(timeout, false), request, cap);
}

Status localGenerateTestNamed(const std::string& name) {
  auto request = jsonPost("/api/generate", generationRequestBody(name, "Reply only TARVO_OK", 300));
  auto answer = httpSendText(localClient(240s, true), request, testAnswerCap);
  if (!answer) return fail(answer.error());
  std::string raw = rawForMessage(answer->body);
  if (answer->status != 200) {
    return fail(fmt::sprintf("local inference failed HTTP %d: %s", answer->status, raw));
  }
  json::Json document = json::Json::parse(answer->body, nullptr, false);
  if (document.is_discarded() || !(document.is_object() || document.is_null())) {
    return fail(fmt::sprintf("could not parse Ollama response: %s (raw: %s)", "invalid JSON", raw));
  }
  std::string response, error, doneReason;
  bool done = false;
  if (!json::readString(document, "response", response) ||
      !json::readString(document, "error", error) || !json::readBool(document, "done", done) ||
      !json::readString(document, "done_reason", doneReason)) {
    return fail(fmt::sprintf("could not parse Ollama response: %s (raw: %s)",
                             "unexpected field type", raw));
  }
  if (!error.empty()) return fail("Ollama reported an error: " + error);
  if (!trimSpace(response).empty()) {
    progress("Local Qwen inference PASSED (%s).", name);
    return {};
  }
  return fail(fmt::sprintf("local inference returned no result (done=%s done_reason=%s raw=%s)",
                           done ? "true" : "false", goQuoted(doneReason), raw));
}

Status copyOllamaModel(const std::string& source, const std::string& destination) {
  json::OrderedJson body;
  body["destination"] = destination;
  body["source"] = source;
  auto answer = httpSendText(localClient(60s, true), jsonPost("/api/copy", body.dump()), 0);
  if (!answer) return fail(answer.error());
  if (answer->status == 200) {
    progress("MODEL_ALIAS: %s copied to %s", source, destination);
    return {};
  }
  return fail("ollama copy " + source + " -> " + destination + " failed: HTTP " +
              std::to_string(answer->status) +
              (answer->reason.empty() ? "" : " " + answer->reason));
}

std::int64_t ollamaContextLength(const std::string& name) {
  json::OrderedJson body;
  body["model"] = name;
  auto answer =
      httpSendText(localClient(6s, true), jsonPost("/api/show", body.dump()), showReadCap);
  if (!answer || answer->status != 200) return 0;
  auto document = json::parseFirstValue(answer->body);
  if (!document) return 0;
  const json::Json* info = json::member(*document, "model_info");
  if (info == nullptr || !info->is_object()) return 0;
  std::int64_t longest = 0;
  for (auto it = info->begin(); it != info->end(); ++it) {
    if (!toLower(it.key()).ends_with(".context_length") || !it->is_number()) continue;
    double value = it->get<double>();
    if (value > 0 && value <= static_cast<double>(maxContextLength)) {
      longest = std::max(longest, static_cast<std::int64_t>(value));
    }
  }
  return longest;
}

Result<std::vector<std::string>> loadedModels() {
  platform::HttpRequest request;
  request.url = url("/api/ps");
  auto answer = httpSendText(localClient(loadedListTimeout, false), request, loadedListCap);
  constexpr const char* step = "listing the loaded models";
  if (!answer) return fail(wrap(answer.error(), step));
  if (answer->status != 200) return fail(fmt::sprintf("%s: HTTP %d", step, answer->status));
  auto document = json::parseFirstValue(answer->body);
  if (!document || !(document->is_object() || document->is_null())) {
    return fail(fmt::sprintf("%s: not a JSON object: %s", step, rawForMessage(answer->body)),
                ErrorKind::invalidData);
  }
  std::vector<std::string> names;
  for (const auto& model : listedModels(*document)) {
    std::string name = stringAt(model, "name");
    if (name.empty()) name = stringAt(model, "model");
    if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) {
      names.push_back(std::move(name));
    }
  }
  return names;
}

Result<int> unloadLoadedModels() {
  auto names = loadedModels();
  if (!names) return fail(names.error());
  int unloaded = 0;
  std::optional<Error> first;
  for (const auto& name : *names) {
    if (auto done = unloadModel(name)) {
      ++unloaded;
    } else if (!first) {
      first = done.error();
    }
  }
  if (first) return fail(*first);
  return unloaded;
}

std::vector<std::string> capabilitiesForModel(const std::string& name) {
  std::string lower = toLower(name);
  auto has = [&](const char* part) { return lower.find(part) != std::string::npos; };
  if (has("embedding") || has("embed")) return {"embedding"};
  std::vector<std::string> capabilities = {"text", "chat", "summarization"};
  if (has("vl") || has("vision")) capabilities.emplace_back("vision");
  if (has("code") || has("coder") || has("qwen")) capabilities.emplace_back("code");
  return capabilities;
}

std::int64_t vramEstimateMB(std::int64_t sizeBytes) {
  // Rounded up without adding first, so that no reported size can overflow.
  std::int64_t mebibytes =
      sizeBytes <= 0 ? 0 : sizeBytes / 1048576 + (sizeBytes % 1048576 != 0 ? 1 : 0);
  return mebibytes * 12 / 10;
}

std::optional<std::vector<modelInventory>> ollamaModelInventory() {
  auto tags = tagsListing(8s, inventoryReadCap);
  if (!tags) return std::nullopt;
  std::vector<modelInventory> inventory;
  for (const auto& model : listedModels(*tags)) {
    std::string name = stringAt(model, "name");
    if (name.empty()) name = stringAt(model, "model");
    if (name.ends_with(":latest") && modelRegistered(name.substr(0, name.size() - 7))) {
      name.resize(name.size() - 7);
    }
    if (!cloudModelAllowed(name)) continue;
    modelInventory entry;
    entry.Name = name;
    json::readInt(model, "size", entry.SizeBytes);
    entry.Digest = stringAt(model, "digest");
    if (const json::Json* details = json::member(model, "details"); details != nullptr) {
      entry.Family = stringAt(*details, "family");
      entry.ParameterSize = stringAt(*details, "parameter_size");
      entry.Quantization = stringAt(*details, "quantization_level");
    }
    entry.ContextLength = ollamaContextLength(name);
    entry.Capabilities = capabilitiesForModel(name);
    entry.VRAMRequiredMB = vramEstimateMB(entry.SizeBytes);
    inventory.push_back(std::move(entry));
  }
  return inventory;
}

}  // namespace tarvo
