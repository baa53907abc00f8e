/*
 * Turns system clock times into UTC text, and RFC 3339 text back into clock times. Both writers
 * split the time with civilOf and differ only in layout. The parser works on one string_view that
 * readDigits and expect shorten from the front, so each step sees what the last one left, and
 * nothing may remain at the end.
 */
#include "foundation/time_format.hpp"

#include <fmt/format.h>

#include <cctype>

namespace tarvo {

namespace {

using namespace std::chrono;

struct Civil {
  int year;
  unsigned month, day;
  long long hours, minutes, seconds;
  long long nanos;
};

Civil civilOf(SystemTime time) {
  auto nanosSinceEpoch = duration_cast<nanoseconds>(time.time_since_epoch());
  // Floor, not truncation, keeps the time of day non-negative before 1970: one second before the
  // epoch gives day -1 and 86399 seconds, shown as 23:59:59.
  auto day = floor<days>(nanosSinceEpoch);
  year_month_day date{sys_days(day)};
  auto inDay = nanosSinceEpoch - day;
  auto secs = duration_cast<seconds>(inDay).count();
  return {static_cast<int>(date.year()),
          static_cast<unsigned>(date.month()),
          static_cast<unsigned>(date.day()),
          secs / 3600,
          (secs / 60) % 60,
          secs % 60,
          (inDay - seconds(secs)).count()};
}

// Takes exactly count digits or leaves text as it was; value may already hold a partial number
// when this returns false.
bool readDigits(std::string_view& text, std::size_t count, int& value) {
  if (text.size() < count) return false;
  value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    value = value * 10 + (text[i] - '0');
  }
  text.remove_prefix(count);
  return true;
}

bool expect(std::string_view& text, char c) {
  // Case is ignored so that a lower-case t or z is accepted too.
  if (text.empty() || (text.front() != c && std::tolower(text.front()) != std::tolower(c))) {
    return false;
  }
  text.remove_prefix(1);
  return true;
}

}  // namespace

std::string rfc3339(SystemTime time) {
  Civil c = civilOf(time);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", c.year, c.month, c.day, c.hours,
                     c.minutes, c.seconds);
}

std::string folderStamp(SystemTime time) {
  Civil c = civilOf(time);
  // Fixed widths make the stamps sort by time as plain text while the year has four digits.
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z-{:09}", c.year, c.month, c.day, c.hours,
                     c.minutes, c.seconds, c.nanos);
}

std::optional<SystemTime> parseRfc3339(std::string_view text) {
  int year, month, day, hour, minute, second;
  if (!readDigits(text, 4, year) || !expect(text, '-') || !readDigits(text, 2, month) ||
      !expect(text, '-') || !readDigits(text, 2, day) || !expect(text, 'T') ||
      !readDigits(text, 2, hour) || !expect(text, ':') || !readDigits(text, 2, minute) ||
      !expect(text, ':') || !readDigits(text, 2, second)) {
    return std::nullopt;
  }
  long long nanos = 0;
  if (!text.empty() && text.front() == '.') {
    text.remove_prefix(1);
    int digits = 0;
    while (!text.empty() && std::isdigit(static_cast<unsigned char>(text.front()))) {
      // Digits past the ninth are consumed but dropped, which cuts the fraction to nanoseconds and
      // keeps nanos from overflowing.
      if (digits < 9) nanos = nanos * 10 + (text.front() - '0');
      ++digits;
      text.remove_prefix(1);
    }
    if (digits == 0) return std::nullopt;
    // Scales a short fraction: .5 gives 5, and eight more steps make it 500000000.
    for (int i = digits; i < 9; ++i) nanos *= 10;
  }
  long long offsetSeconds = 0;
  if (expect(text, 'Z')) {
  } else if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    int sign = text.front() == '-' ? -1 : 1;
    text.remove_prefix(1);
    int offHours, offMinutes;
    if (!readDigits(text, 2, offHours) || !expect(text, ':') || !readDigits(text, 2, offMinutes) ||
        offHours > 23 || offMinutes > 59) {
      return std::nullopt;
    }
    // +02:00 becomes 7200 and is subtracted below, so 12:00:00+02:00 is stored as 10:00:00 UTC.
    offsetSeconds = sign * (offHours * 3600LL + offMinutes * 60LL);
  } else {
    return std::nullopt;
  }
  if (!text.empty()) return std::nullopt;
  year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                      std::chrono::day(static_cast<unsigned>(day))};
  // Refuses days the month lacks, such as 30 February, and also a leap second written as 60.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  auto since = sys_days(date).time_since_epoch() + hours(hour) + minutes(minute) + seconds(second) -
               seconds(offsetSeconds) + nanoseconds(nanos);
  return SystemTime(duration_cast<SystemTime::duration>(since));
}

}  // namespace tarvo
