#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tarvo {

using SystemTime = std::chrono::system_clock::time_point;

// 2026-12-14T09:37:34Z: UTC, whole seconds.
std::string rfc3339(SystemTime time);

// Accepts RFC 3339 with an optional fraction and a Z or numeric offset.
std::optional<SystemTime> parseRfc3339(std::string_view text);

// 20261214T093734Z-004211337: the compact folder stamp with nanoseconds.
std::string folderStamp(SystemTime time);

}  // namespace tarvo
