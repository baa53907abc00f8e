#include "coordinator/cloud_backoff.hpp"

#include <fmt/printf.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace tarvo {

namespace {

using namespace std::chrono_literals;

constexpr std::array<std::string_view, 12> monthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Beyond this many doublings the cap has long been reached; the limit only
// keeps the multiplication inside the duration's range.
constexpr int doublingLimit = 20;

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool allDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<int> number(std::string_view text) {
  if (!allDigits(text)) return std::nullopt;
  int value = 0;
  for (char c : text) value = value * 10 + (c - '0');
  return value;
}

std::optional<unsigned> month(std::string_view name) {
  for (std::size_t i = 0; i < monthNames.size(); ++i) {
    if (name == monthNames[i]) return static_cast<unsigned>(i + 1);
  }
  return std::nullopt;
}

bool alphabetic(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalpha(static_cast<unsigned char>(c)) != 0;
  });
}

// "08:49:37"
std::optional<std::chrono::seconds> clockTime(std::string_view text) {
  if (text.size() != 8 || text[2] != ':' || text[5] != ':') return std::nullopt;
  auto h = number(text.substr(0, 2));
  auto m = number(text.substr(3, 2));
  auto s = number(text.substr(6, 2));
  // 60 is a leap second, which the calendar below does not hold; taken as 59.
  if (!h || !m || !s || *h > 23 || *m > 59 || *s > 60) return std::nullopt;
  return std::chrono::hours(*h) + std::chrono::minutes(*m) + std::chrono::seconds(std::min(*s, 59));
}

std::optional<std::chrono::sys_seconds> instant(int year, std::optional<unsigned> monthNumber,
                                                int day, std::optional<std::chrono::seconds> time) {
  if (!monthNumber || !time) return std::nullopt;
  std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(*monthNumber),
                                   std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok()) return std::nullopt;
  return std::chrono::sys_days(date) + *time;
}

}  // namespace

std::optional<std::chrono::sys_seconds> parseHttpDate(std::string_view text) {
  text = trimmed(text);
  auto comma = text.find(',');
  if (comma != std::string_view::npos) {
    if (!alphabetic(text.substr(0, comma))) return std::nullopt;
    std::string_view rest = text.substr(comma + 1);
    // IMF-fixdate: " 06 Nov 1994 08:49:37 GMT"
    if (comma == 3 && rest.size() == 25 && rest[0] == ' ' && rest[3] == ' ' && rest[7] == ' ' &&
        rest[12] == ' ' && rest.substr(21) == " GMT") {
      auto day = number(rest.substr(1, 2));
      auto year = number(rest.substr(8, 4));
      if (!day || !year) return std::nullopt;
      return instant(*year, month(rest.substr(4, 3)), *day, clockTime(rest.substr(13, 8)));
    }
    // RFC 850: " 06-Nov-94 08:49:37 GMT"; a two-digit year is read in the
    // century that puts it nearest (RFC 9110 allows no more than 50 years ahead).
    if (comma > 3 && rest.size() == 23 && rest[0] == ' ' && rest[3] == '-' && rest[7] == '-' &&
        rest[10] == ' ' && rest.substr(19) == " GMT") {
      auto day = number(rest.substr(1, 2));
      auto year = number(rest.substr(8, 2));
      if (!day || !year) return std::nullopt;
      int full = *year < 70 ? 2000 + *year : 1900 + *year;
      return instant(full, month(rest.substr(4, 3)), *day, clockTime(rest.substr(11, 8)));
    }
    return std::nullopt;
  }
  // asctime: "Sun Nov  6 08:49:37 1994"
  if (text.size() == 24 && alphabetic(text.substr(0, 3)) && text[3] == ' ' && text[7] == ' ' &&
      text[10] == ' ' && text[19] == ' ') {
    std::string_view dayText = text.substr(8, 2);
    if (dayText[0] == ' ') dayText.remove_prefix(1);
    auto day = number(dayText);
    auto year = number(text.substr(20, 4));
    if (!day || !year) return std::nullopt;
    return instant(*year, month(text.substr(4, 3)), *day, clockTime(text.substr(11, 8)));
  }
  return std::nullopt;
}

std::optional<std::chrono::seconds> parseRetryAfter(std::string_view value, SystemTime now) {
  value = trimmed(value);
  const auto cap = std::chrono::duration_cast<std::chrono::seconds>(retryAfterCap);
  if (allDigits(value)) {
    // Any number of digits is a valid delay; past the cap it is the cap.
    std::int64_t seconds = 0;
    for (char c : value) {
      seconds = seconds * 10 + (c - '0');
      if (seconds >= cap.count()) return cap;
    }
    return std::chrono::seconds(seconds);
  }
  auto date = parseHttpDate(value);
  if (!date) return std::nullopt;
  // now is taken at its whole second, so that a date between two seconds of
  // now is still waited for in full (the difference rounded up).
  return std::clamp(*date - std::chrono::floor<std::chrono::seconds>(now), 0s, cap);
}

backoffStep observeCloudAnswer(cloudBackoff& state, std::string_view kind,
                               const cloudAnswer& answer, Duration interval, SystemTime now,
                               const std::function<double()>& unitRandom) {
  backoffStep step;
  std::string reason;
  std::optional<std::chrono::seconds> asked;
  if (answer.Status != 0 && answer.RetryAfter) asked = parseRetryAfter(*answer.RetryAfter, now);

  if (asked) {
    // Only ever later than asked: the server said "not before".
    auto wait = std::chrono::duration_cast<Duration>(*asked);
    step.Pause =
        wait + std::chrono::duration_cast<Duration>(wait * (retryAfterSpread * unitRandom()));
    reason = fmt::sprintf("cloud_backoff: %s %d s (HTTP %d)", std::string(kind), asked->count(),
                          answer.Status);
  } else if (answer.Status == 429) {
    state.Overloads = std::min(state.Overloads + 1, doublingLimit);
    Duration ceiling = std::min<Duration>(overloadBackoffCap, interval * (1LL << state.Overloads));
    // Full jitter, but never sooner than the normal cadence would call.
    Duration drawn = std::chrono::duration_cast<Duration>(ceiling * unitRandom());
    step.Pause = std::max(interval, drawn);
    // The line names the ceiling, not the draw, so that it changes only when
    // the back-off does: once per doubling, then never while at the cap.
    reason = fmt::sprintf("cloud_backoff: %s up to %d s (HTTP 429)", std::string(kind),
                          std::chrono::ceil<std::chrono::seconds>(ceiling).count());
  } else if (answer.Status != 0) {
    state.Overloads = 0;  // a normal answer: the next 429 starts from the bottom
  }

  if (step.Pause > Duration::zero()) {
    if (reason != state.Reason) step.Line = reason;
    state.Reason = std::move(reason);
  } else {
    step.Pause = Duration::zero();
    if (!state.Reason.empty()) {
      step.Line = fmt::sprintf("cloud_backoff: %s cadence restored", std::string(kind));
    }
    state.Reason.clear();
  }
  return step;
}

}  // namespace tarvo
