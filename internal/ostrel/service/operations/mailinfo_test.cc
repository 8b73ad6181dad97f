// The metadata of `mailinfo`'s output as a table of outputs.
#include "internal/ostrel/service/operations/mailinfo.h"

#include <gtest/gtest.h>

#include <string>

namespace ostrel::operations {
namespace {

TEST(ParseMailInfoHeaders, Parses) {
  const std::string base = "Author: Ann\nEmail: ann@example.com\nSubject: Fix it\n";
  const struct {
    std::string output;
    std::string author, email, subject;
    git::ZonedTime date;
  } cases[] = {
      {base, "Ann", "ann@example.com", "Fix it", git::ZonedTime{}},
      {base + "Date: Thu, 20 Nov 1997 09:55:06 -0600\n", "Ann", "ann@example.com", "Fix it",
       git::ZonedTime{std::chrono::sys_seconds(std::chrono::seconds(880041306)), std::chrono::seconds(-21600)}},
      // CRLF line ends, values trimmed, unknown keys ignored, the last of a
      // repeated key wins, nothing read after the first empty line.
      {"Author:  Ann  \r\nX-Other: x\r\nEmail:\tann@example.com\r\nSubject: One\r\nSubject: Two\r\n\r\nnot: read\n",
       "Ann", "ann@example.com", "Two", git::ZonedTime{}},
      {base + "\ngarbage without colon\n", "Ann", "ann@example.com", "Fix it", git::ZonedTime{}},
  };
  for (const auto& c : cases) {
    Result<parsedPatch> got = parseMailInfoHeaders(c.output);
    ASSERT_TRUE(got) << c.output << ": " << got.error().Message();
    EXPECT_EQ(got->authorName, c.author) << c.output;
    EXPECT_EQ(got->authorEmail, c.email) << c.output;
    EXPECT_EQ(got->subject, c.subject) << c.output;
    EXPECT_EQ(got->authorDate, c.date) << c.output;
  }
}

TEST(ParseMailInfoHeaders, Refusals) {
  const std::string base = "Author: Ann\nEmail: ann@example.com\nSubject: Fix it\n";
  const std::string longLine = "Subject: " + std::string(kMaxMailInfoLine, 'x') + "\n";
  const struct {
    std::string output;
    std::string error;
  } cases[] = {
      {"Author: Ann\nSubject: Fix it\n", "mail is missing metadata"},
      // Keys match exactly: a lower-case author line is another key.
      {"author: Ann\nEmail: ann@example.com\nSubject: Fix it\n", "mail is missing metadata"},
      {"Author : Ann\nEmail: ann@example.com\nSubject: Fix it\n", "mail is missing metadata"},
      {base + "Date:  yesterday \n", "parsing date \"yesterday\": invalid mail date: bad day of week at offset 9"},
      {base + "Date: 20 Nov 1997\n", "parsing date \"20 Nov 1997\": invalid mail date: bad hour at offset 11"},
      {base + "no colon\n", "invalid mail metadata: \"no colon\""},
      {"", "mail is missing metadata"},
      // A line past the limit: the missing line's message comes first.
      {"Author: Ann\nEmail: ann@example.com\n" + longLine, "mail is missing metadata"},
      {base + longLine, "scanning mail headers: line longer than 65536 bytes"},
  };
  for (const auto& c : cases) {
    Result<parsedPatch> got = parseMailInfoHeaders(c.output);
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error().Message(), c.error);
  }
}

}  // namespace
}  // namespace ostrel::operations
