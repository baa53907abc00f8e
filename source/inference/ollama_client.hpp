// The node's client for the local model server on 127.0.0.1:11434.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/http_client.hpp"
#include "foundation/json_read.hpp"
#include "platform/error.hpp"

namespace tarvo {

inline constexpr const char* ollamaBaseURL = "http://127.0.0.1:11434";

struct modelInventory {
  std::string Name;
  std::int64_t SizeBytes = 0;
  std::string Digest;
  std::string Family;
  std::string ParameterSize;
  std::string Quantization;
  std::int64_t ContextLength = 0;
  std::vector<std::string> Capabilities;
  std::int64_t VRAMRequiredMB = 0;
};

json::OrderedJson inventoryJson(const modelInventory& model);

// The generation request used by the qualification test and by jobs.
std::string generationRequestBody(const std::string& model, const std::string& prompt,
                                  std::int64_t numPredict);

// One generation on the local server: the status and at most `cap` bytes of
// the answer. Transport failures, the time-out included, are errors.
Result<HttpTextResponse> ollamaGenerate(const std::string& model, const std::string& prompt,
                                        std::int64_t numPredict, std::chrono::milliseconds timeout,
                                        std::size_t cap);

bool modelPresentNamed(const std::string& name);
Status pullModelNamed(const std::string& name, const std::string& approxSize);
Status pullModelNamedOnce(const std::string& name, const std::string& approxSize);
Status localGenerateTestNamed(const std::string& name);
Status copyOllamaModel(const std::string& source, const std::string& destination);
std::int64_t ollamaContextLength(const std::string& name);
// No list at all when the server cannot be asked; a possibly empty list otherwise.
std::optional<std::vector<modelInventory>> ollamaModelInventory();
// The models the local server holds in memory now (GET /api/ps), by name.
Result<std::vector<std::string>> loadedModels();
// Gives back the memory of every model the local server holds, each by
// Ollama's unload call (POST /api/generate naming the model, no prompt,
// keep_alive 0); returns how many were unloaded. Every loaded model is
// tried; when one fails, the first failure is the result.
Result<int> unloadLoadedModels();
std::vector<std::string> capabilitiesForModel(const std::string& name);
std::int64_t vramEstimateMB(std::int64_t sizeBytes);

// Go-style %q: a double-quoted string with escapes.
std::string goQuoted(const std::string& text);

}  // namespace tarvo
