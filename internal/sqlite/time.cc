/*
 * Converts between points in time and their stored text. Formatting adds the offset to the instant
 * and prints the resulting local date and time; parsing reads the local fields, checks them and
 * subtracts the offset again. Both sides keep nanoseconds, so a time that parsing accepts survives
 * the round trip exactly. The parser works by fixed positions up to the seconds and moves a cursor
 * from there on.
 */
#include "internal/sqlite/time.h"

#include <time.h>

#include <cstdio>

#include "internal/base/format.h"

namespace ostrel::sqlite {

namespace {

using std::chrono::days;
using std::chrono::floor;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Reads exactly n decimal digits at text[pos]; -1 when they are not there.
int Digits(std::string_view text, size_t pos, size_t n) {
  // The bounds check lets callers probe past the end; a result of 0 or more also proves that the
  // text reaches pos + n.
  if (pos + n > text.size()) return -1;
  int value = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

Time Now() {
  const auto now = std::chrono::system_clock::now();
  const time_t secs = std::chrono::system_clock::to_time_t(now);
  struct tm local {};
  localtime_r(&secs, &local);
  // Offsets are whole minutes, so a zone offset with odd seconds is rounded down; the instant is
  // not affected.
  return Time{std::chrono::time_point_cast<nanoseconds>(now), floor<minutes>(seconds(local.tm_gmtoff))};
}

std::string FormatTime(const Time& t) {
  const auto local = t.Instant + t.Offset;
  // Rounds towards the past, also before 1970, so the time of day is never negative. 03:00 UTC at
  // -07:30 gives 19:30 on the day before.
  const auto day = floor<days>(local);
  const std::chrono::year_month_day ymd(day);
  const std::chrono::hh_mm_ss<nanoseconds> tod(local - day);

  std::string out =
      Sprintf("%04d-%02d-%02d %02d:%02d:%02d", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
              static_cast<unsigned>(ymd.day()), tod.hours().count(), tod.minutes().count(), tod.seconds().count());
  // Padding to nine digits keeps the leading zeros: 1000 ns becomes "000001000", then "000001".
  // The fraction is not zero here, so the trimming stops at a digit.
  if (const int64_t frac = tod.subseconds().count(); frac != 0) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%09lld", static_cast<long long>(frac));
    std::string_view fraction(digits);
    while (fraction.back() == '0') fraction.remove_suffix(1);
    out += '.';
    out += fraction;
  }
  const int64_t offset = t.Offset.count();
  // The sign is printed separately, since -30 / 60 is 0 and would lose it. -450 gives "-07:30".
  const int64_t abs_offset = offset < 0 ? -offset : offset;
  out += Sprintf("%s%02d:%02d", offset < 0 ? "-" : "+", abs_offset / 60, abs_offset % 60);
  return out;
}

Result<Time> ParseTime(std::string_view text) {
  auto fail = [&](std::string_view why) -> Result<Time> {
    return std::unexpected(Errorf("parsing time %q: %s", text, why));
  };
  // 2006-01-02 15:04:05
  const int year = Digits(text, 0, 4);
  const int month = Digits(text, 5, 2);
  const int day = Digits(text, 8, 2);
  const int hour = Digits(text, 11, 2);
  const int minute = Digits(text, 14, 2);
  const int second = Digits(text, 17, 2);
  // The digit checks must come first: a valid second proves at least 19 characters, which makes
  // the indexing after them valid.
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0 || text[4] != '-' || text[7] != '-' ||
      (text[10] != ' ' && text[10] != 'T') || text[13] != ':' || text[16] != ':') {
    return fail("not of the form \"2006-01-02 15:04:05.999999999-07:00\"");
  }
  const std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                        std::chrono::day(static_cast<unsigned>(day))};
  // Catches days the month does not have, such as February 30.
  if (!ymd.ok()) return fail("day out of range");
  if (hour > 23 || minute > 59 || second > 59) return fail("time of day out of range");

  size_t pos = 19;
  nanoseconds frac{0};
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t n = 0;
    int64_t value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (++n > 9) return fail("more than nine fractional digits");
      value = value * 10 + (text[pos++] - '0');
    }
    if (n == 0) return fail("no digits after the point");
    // Scales to nanoseconds: "5" has one digit and is multiplied by ten eight times, giving
    // 500000000.
    for (size_t i = n; i < 9; ++i) value *= 10;
    frac = nanoseconds(value);
  }

  minutes offset{0};
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
  } else {
    if (pos >= text.size() || (text[pos] != '+' && text[pos] != '-')) return fail("missing UTC offset");
    const int oh = Digits(text, pos + 1, 2);
    const int om = Digits(text, pos + 4, 2);
    // A valid om proves that the text reaches pos + 5, so the colon's position can be read.
    if (oh < 0 || om < 0 || text[pos + 3] != ':') return fail("UTC offset not of the form +hh:mm");
    if (oh > 23 || om > 59) return fail("UTC offset out of range");
    offset = minutes(oh * 60 + om);
    if (text[pos] == '-') offset = -offset;
    pos += 6;
  }
  if (pos != text.size()) return fail("extra text after the UTC offset");

  // Both the local time and the instant must fit the nanosecond clock
  // (years 1678 to 2261), so that formatting can add the offset back.
  const auto local = std::chrono::sys_seconds(std::chrono::sys_days(ymd)) + hours(hour) + minutes(minute) +
                     seconds(second);
  // The day of margin covers the largest offset, 23:59, plus the fraction. The check runs in whole
  // seconds, before the conversion to nanoseconds could overflow.
  constexpr seconds kLimit = std::chrono::floor<seconds>(nanoseconds::max()) - days(1);
  if (local.time_since_epoch() < -kLimit || local.time_since_epoch() > kLimit) return fail("year out of range");
  return Time{local - offset + frac, offset};
}

}  // namespace ostrel::sqlite
