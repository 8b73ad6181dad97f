// Points in time as the database stores them: text of the form
// "2024-02-11 15:12:13.5+01:00", the date, a space, the time of day with up
// to nine fractional digits of the second (trailing zeros and a bare point
// left out) and the UTC offset of the time as +hh:mm or -hh:mm.
//
// Thread safety: pure functions.
#ifndef OSTREL_INTERNAL_SQLITE_TIME_H_
#define OSTREL_INTERNAL_SQLITE_TIME_H_

#include <chrono>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace ostrel::sqlite {

// A point in time and the UTC offset it is expressed in.
struct Time {
  std::chrono::sys_time<std::chrono::nanoseconds> Instant;
  std::chrono::minutes Offset{0};

  friend bool operator==(const Time&, const Time&) = default;
};

// The current time in the process's local zone.
Time Now();

// The stored text of t.
std::string FormatTime(const Time& t);

// Reads the stored text back. Also accepts "T" between date and time and
// "Z" for the offset +00:00. Times must lie in the years 1678 to 2261,
// which the nanosecond clock holds. Fails with "parsing time %q: %s".
Result<Time> ParseTime(std::string_view text);

}  // namespace ostrel::sqlite

#endif  // OSTREL_INTERNAL_SQLITE_TIME_H_
