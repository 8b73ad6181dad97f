/*
 * Checks the mail date parser in two tables: texts that must parse, with the exact instant and
 * offset expected, and texts that must be refused. Comparing both numbers catches an offset
 * applied with the wrong sign as well as one that is lost.
 */
#include "internal/mail/date.h"

#include <gtest/gtest.h>

#include <string>

namespace ostrel::mail {
namespace {

// Unix seconds and the zone's offset in seconds.
struct when {
  int64_t unix;
  int64_t offset;
};

// The same clock time shows the zone at work: 09:55:06 is 880019706 in GMT and 880041306 at -0600,
// 21600 seconds later. The row with 23:59:60 covers a leap second that rolls into 1 March.
TEST(ParseDate, CurrentAndObsoleteForms) {
  const struct {
    std::string text;
    when want;
  } cases[] = {
      {"Thu, 20 Nov 1997 09:55:06 -0600", {880041306, -21600}},
      {"20 Nov 1997 09:55:06 -0600", {880041306, -21600}},
      {"Thu, 20 Nov 1997 09:55 +0530", {879999900, 19800}},
      {"Fri, 2 Jan 2015 03:04:05 +0000", {1420167845, 0}},
      // Obsolete: names in any case, comments and folding between parts,
      // two- and three-digit years, zone names.
      {"thu , 20 nov 97 09:55:06 GMT", {880019706, 0}},
      {"Thu, 20 Nov 1997 09:55:06 MDT (Mountain (Daylight) \\) Time)", {880041306, -21600}},
      {"Thu,\r\n 20 (the day) Nov\t1997 09 : 55 : 06 EST", {880037706, -18000}},
      {"1 Jan 49 00:00:00 UT", {2493072000, 0}},
      {"1 Jan 101 00:00:00 -0000", {978307200, 0}},
      {"1 Jan 2000 12:00:00 Z", {946728000, 0}},
      {"1 Jan 2000 12:00:00 a", {946728000, 0}},
      {"29 Feb 2024 23:59:60 +0100", {1709247600, 3600}},
  };
  for (const auto& c : cases) {
    Result<git::ZonedTime> got = ParseDate(c.text);
    // Stops the test on failure, since the lines below dereference the result.
    ASSERT_TRUE(got) << c.text << ": " << got.error().Message();
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(got->Time.time_since_epoch()).count(), c.want.unix)
        << c.text;
    EXPECT_EQ(got->Offset.count(), c.want.offset) << c.text;
  }
}

// The last row fails at once, as its first number has four digits and a day takes at most two.
TEST(ParseDate, Refusals) {
  for (const std::string text : {
           "",
           "not a date",
           "Thu 20 Nov 1997 09:55:06 -0600",   // day of week without comma
           "Thx, 20 Nov 1997 09:55:06 -0600",  // no day's name
           "20 Foo 1997 09:55:06 -0600",
           "31 Apr 1997 09:55:06 -0600",
           "29 Feb 2023 09:55:06 -0600",
           "20 Nov 1997 24:00:00 -0600",
           "20 Nov 1997 09:60 -0600",
           "20 Nov 1997 09:55:06 -06000",
           "20 Nov 1997 09:55:06 +0099",
           "20 Nov 1997 09:55:06 J",
           "20 Nov 1997 09:55:06 CET",
           "20 Nov 1997 09:55:06",
           "20 Nov 1997 09:55:06 -0600 trailing",
           "20 Nov 1997 09:55:06 -0600 (unterminated",
           "20 Nov 19977 09:55:06 -0600",
           "2006-01-02T15:04:05Z",
       }) {
    EXPECT_FALSE(ParseDate(text)) << text;
  }
}

}  // namespace
}  // namespace ostrel::mail
