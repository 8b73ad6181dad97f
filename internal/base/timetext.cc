/*
 * Splits the time into whole seconds and nanoseconds, formats the seconds as a UTC calendar date
 * and appends the fraction only when there is one.
 */
#include "internal/base/timetext.h"

#include <time.h>

#include <cstdio>

namespace ostrel {

std::string RFC3339Nano(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  // Division rounds toward zero, so -1 ns gives 0 seconds and -1; this turns it into second -1
  // plus 999999999 ns.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  struct tm tm;
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf);
  if (frac != 0) {
    char digits[16];
    // Padding to nine digits keeps the place value: 120000 becomes ".000120000", then ".00012". A
    // nonzero digit remains to stop the trimming.
    std::snprintf(digits, sizeof(digits), ".%09ld", frac);
    std::string f(digits);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  return out + "Z";
}

}  // namespace ostrel
