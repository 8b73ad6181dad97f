// Date-times of mail headers, as patches mailed by anyone carry them:
// whatever parses prints in the current form as text that parses back to
// the same instant and zone.
#include <chrono>
#include <cstdio>

#include "fuzz/fuzz.h"
#include "internal/mail/date.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = ostrel::mail::ParseDate(text);
  if (!parsed) return 0;
  using namespace std::chrono;
  const int64_t offset = parsed->Offset.count();
  FUZZ_CHECK(offset % 60 == 0 && offset > -100 * 3600 && offset < 100 * 3600, text);
  const sys_seconds local = time_point_cast<seconds>(parsed->Time) + parsed->Offset;
  const year_month_day date{floor<days>(local)};
  const hh_mm_ss<seconds> clock{local - floor<days>(local)};
  // A leap second at the very end of the last year prints no longer.
  if (static_cast<int>(date.year()) > 9999) return 0;
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const int64_t absOffset = offset < 0 ? -offset : offset;
  char printed[64];
  std::snprintf(printed, sizeof printed, "%u %s %04d %02d:%02d:%02d %c%02d%02d", static_cast<unsigned>(date.day()),
                kMonths[static_cast<unsigned>(date.month()) - 1], static_cast<int>(date.year()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()), offset < 0 ? '-' : '+', static_cast<int>(absOffset / 3600),
                static_cast<int>(absOffset % 3600 / 60));
  auto again = ostrel::mail::ParseDate(printed);
  FUZZ_CHECK(again.has_value(), printed);
  FUZZ_CHECK(*again == *parsed, printed);
  return 0;
}
