// How a coordinator answer paces the next call of its kind: a Retry-After is
// kept (with a small spread, so a fleet does not come back in one wave), a
// 429 without one backs off exponentially with full jitter, and every other
// outcome keeps the normal cadence. Pure: the clock and the random source are
// the caller's, so every rule can be checked without waiting.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/node_options.hpp"
#include "foundation/time_format.hpp"

namespace tarvo {

// A server may not park a node for longer than this, whatever it asks.
inline constexpr auto retryAfterCap = std::chrono::minutes(15);
// The exponential back-off of a 429 without Retry-After stops growing here.
inline constexpr auto overloadBackoffCap = std::chrono::seconds(60);
// A kept Retry-After is lengthened by up to this share of itself.
inline constexpr double retryAfterSpread = 0.10;

// An HTTP date in any of the three forms a recipient must accept (RFC 9110
// 5.6.7): "Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT"
// and "Sun Nov  6 08:49:37 1994". In whole seconds: SystemTime counts
// nanoseconds and so cannot hold a year before 1677 or after 2262, which a
// server may still send.
std::optional<std::chrono::sys_seconds> parseHttpDate(std::string_view text);

// The wait a Retry-After value asks for: whole seconds or an HTTP date (a date
// already past asks for none); capped at retryAfterCap. nullopt for anything
// else, which the caller then ignores.
std::optional<std::chrono::seconds> parseRetryAfter(std::string_view value, SystemTime now);

// What one coordinator call got back.
struct cloudAnswer {
  int Status = 0;  // 0: no answer at all (time-out, refused, TLS)
  std::optional<std::string> RetryAfter;
};

// The pacing of one kind of call.
struct cloudBackoff {
  int Overloads = 0;   // 429s without a usable Retry-After since the last normal answer
  std::string Reason;  // the log line of the pause in force; empty while the cadence holds
};

struct backoffStep {
  Duration Pause{0};                // before the next call of this kind; 0: the normal cadence
  std::optional<std::string> Line;  // to log: the pacing changed
};

// Folds one outcome into the kind's pacing. interval is the kind's normal
// cadence, where the exponential back-off starts; unitRandom draws from
// [0, 1). The line reads "cloud_backoff: claim 30 s (HTTP 429)" for a kept
// Retry-After, "cloud_backoff: claim up to 12 s (HTTP 429)" for a step of the
// back-off, and "cloud_backoff: claim cadence restored" when the pause ends.
backoffStep observeCloudAnswer(cloudBackoff& state, std::string_view kind,
                               const cloudAnswer& answer, Duration interval, SystemTime now,
                               const std::function<double()>& unitRandom);

}  // namespace tarvo
