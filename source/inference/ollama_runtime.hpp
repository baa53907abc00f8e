// The private ("managed") Ollama server: installed from the official release
// archive when no server answers, launched by the service whenever it is
// down, and waited for by the installer.
#pragma once

#include <cstdint>
#include <string>

#include "platform/error.hpp"

namespace tarvo {

inline constexpr const char* ollamaReleaseURL =
    "https://github.com/ollama/ollama/releases/latest/download/ollama-windows-amd64.zip";
inline constexpr std::uint64_t ollamaArchiveLimit = 2306867200;    // 2,200 MiB
inline constexpr std::uint64_t ollamaExpansionLimit = 6442450944;  // 6 GiB

std::string ollamaStagingPath();

// Installs the managed copy unless a server answers or the copy exists.
Status ensureCLI();
// The same from another address (tests serve the archive locally).
Status ensureCLIFrom(const std::string& url);

// The archive's strict extraction into the folder.
Status extractOllamaArchive(const std::string& archivePath, const std::string& folder);

// Launches the managed server when none answers and none is starting.
// Failures go to the agent log.
void startLocalOllamaIfNeeded();

// Up to 55 one-second probes for a ready server.
Status waitOllama();

}  // namespace tarvo
