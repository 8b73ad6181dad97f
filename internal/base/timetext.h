// Points in time as text: RFC 3339 in UTC with as many fractional digits
// as the nanoseconds need ("2026-01-02T03:04:05.5Z", "2026-01-02T03:04:05Z"),
// the form JSON answers and records quote.
#ifndef OSTREL_INTERNAL_BASE_TIMETEXT_H_
#define OSTREL_INTERNAL_BASE_TIMETEXT_H_

#include <chrono>
#include <string>

namespace ostrel {

// t in UTC, its fraction of a second without trailing zeros (none when it
// has none); times before 1970 count their fraction forward from the
// second before them, as calendars do.
std::string RFC3339Nano(std::chrono::system_clock::time_point t);

}  // namespace ostrel

#endif  // OSTREL_INTERNAL_BASE_TIMETEXT_H_
