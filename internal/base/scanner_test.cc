/*
 * Runs Scanner over readers in memory and checks both the tokens it yields and the error it ends
 * with. ScanAll drains a scanner until Scan returns false, after which Err tells a plain end of
 * stream from a failure.
 */
#include "internal/base/scanner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ostrel {
namespace {

using ::testing::ElementsAre;

// Serves its data, then fails.
class FailingReader final : public Reader {
 public:
  explicit FailingReader(std::string data) : inner_(std::move(data)) {}
  Result<size_t> Read(std::span<char> buf) override {
    auto n = inner_.Read(buf);
    // Replaces the end of the data with a failure, so the scanner never sees ErrEOF.
    if (!n) return std::unexpected(NewError("disk on fire"));
    return n;
  }

 private:
  StringReader inner_;
};

// Copies each token, as the view from Bytes is valid only until the next Scan.
std::vector<std::string> ScanAll(Scanner& s) {
  std::vector<std::string> got;
  while (s.Scan()) got.emplace_back(s.Bytes());
  return got;
}

TEST(ScannerTest, GrowsUpToItsLimit) {
  StringReader r("a\n" + std::string(40, 'b') + "\n\nlast");
  // The line of 40 needs 41 bytes with its line feed, so the buffer doubles from 4 up to 64.
  Scanner s(r, ScanLines, 4, 64);
  EXPECT_THAT(ScanAll(s), ElementsAre("a", std::string(40, 'b'), "", "last"));
  EXPECT_FALSE(s.Err());

  // 65 bytes without a line feed fill the 64 allowed, and the buffer may not grow further.
  StringReader long_line(std::string(65, 'c') + "\n");
  Scanner limited(long_line, ScanLines, 4, 64);
  EXPECT_TRUE(ScanAll(limited).empty());
  EXPECT_EQ(limited.Err(), ErrTooLong);
}

TEST(ScannerTest, ErrorsStopTheScan) {
  FailingReader r("x\ny");
  Scanner s(r, ScanLines);
  // The rest before the failure still comes out; then the read error.
  EXPECT_THAT(ScanAll(s), ElementsAre("x", "y"));
  EXPECT_EQ(s.Err().Message(), "disk on fire");

  const Error bad = NewError("bad token");
  StringReader r2("ok\nbad\nnever\n");
  Scanner s2(r2, [&](std::string_view data, bool at_eof) {
    SplitResult res = ScanLines(data, at_eof);
    if (res.token == "bad") res = SplitResult{0, std::nullopt, bad};
    return res;
  });
  EXPECT_THAT(ScanAll(s2), ElementsAre("ok"));
  EXPECT_EQ(s2.Err(), bad);
  // The scan stays stopped, although "never" is still unread.
  EXPECT_FALSE(s2.Scan());
}

TEST(ScannerTest, LinesDropACarriageReturnBeforeTheirEnd) {
  // The last "\r" ends the stream without a line feed and becomes an empty token; the one inside
  // "b\rc" stays.
  StringReader r("a\r\nb\rc\n\r");
  Scanner s(r, ScanLines);
  EXPECT_THAT(ScanAll(s), ElementsAre("a", "b\rc", ""));
}

}  // namespace
}  // namespace ostrel
