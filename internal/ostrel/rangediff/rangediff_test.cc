/*
 * Checks the range-diff parser against literal Git output. A table of outputs runs through parse,
 * which collects every pair and the final error text, and compares both with what is expected.
 * FailingReader supplies what a string source cannot: a read error after valid data, and a record
 * of whether the input was consumed to its end. The last test calls ParseCompareSymbol directly,
 * since the parser's own pattern keeps bad symbols away from it.
 */
#include "internal/ostrel/rangediff/rangediff.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace ostrel::rangediff {
namespace {

using ::testing::ElementsAreArray;

constexpr auto kEqual = ::ostrel::RangeDiffResponse::COMPARATOR_EQUAL_UNSPECIFIED;
constexpr auto kGreater = ::ostrel::RangeDiffResponse::COMPARATOR_GREATER_THAN;
constexpr auto kLess = ::ostrel::RangeDiffResponse::COMPARATOR_LESS_THAN;
constexpr auto kNotEqual = ::ostrel::RangeDiffResponse::COMPARATOR_NOT_EQUAL;

// Output as Git prints it with --abbrev=40, one pair of each kind.
const std::string kA = "6d0f9782ffdc627220011ae76a0518bb3a0eaaab";
const std::string kB = "dd3c8f2f3dd53736713348942f1619fab11298e9";
// Parentheses matter: with braces the string would hold the two characters 40 and '-' instead of
// forty dashes.
const std::string kDashes(40, '-');

// What one whole parse produced; an empty err stands for no error.
struct Parsed {
  std::vector<CommitPair> pairs;
  std::string err;
};

Parsed parse(const std::string& output) {
  // The parser keeps a reference to src, so src is declared first and destroyed last.
  StringReader src(output);
  Parser parser = NewRangeDiffParser(src);
  Parsed parsed;
  while (parser.Parse()) parsed.pairs.push_back(parser.CommitPair());
  parsed.err = parser.Err() ? parser.Err().Message() : "";
  // Once false, false for good.
  EXPECT_FALSE(parser.Parse());
  return parsed;
}

TEST(ParserTest, Outputs) {
  // Every line starts with the four blanks of indentation. The third is nothing else: its size of
  // 4 is just long enough to be accepted, and it becomes an empty line. The two lines quoting a
  // pair fail the pattern, because after the blanks comes a "-" or "+" that no colon follows.
  const std::string patch =
      "    @@ Commit message\n"
      "         two\n"
      "    \n"
      "    -    1:  aaaaaaa ! 2:  bbbbbbb x\n"
      "    +      1:  aaaaaaa ! 2:  bbbbbbb x\n"
      "     ## g.txt (new) ##\n";
  // The lines of patch less their first four characters; blanks beyond those belong to the patch
  // and stay.
  const std::string patchData =
      "@@ Commit message\n"
      "     two\n"
      "\n"
      "-    1:  aaaaaaa ! 2:  bbbbbbb x\n"
      "+      1:  aaaaaaa ! 2:  bbbbbbb x\n"
      " ## g.txt (new) ##\n";
  // The column rule in numbers: in "two-digit numbers" the first colon of " 9:", "10:" and " -:"
  // is at column 2 each time. In "look-alike after the first pair" the line with nine blanks does
  // match the pattern, but its colon is at column 10 while the first pair set column 1, so it is
  // patch text. In "short patch line" the changed pair is missing from the expected pairs, because
  // a failure drops the pair being collected.
  const struct {
    std::string name, output;
    std::vector<CommitPair> pairs;
    std::string err;
  } cases[] = {
      {"nothing", "", {}, ""},
      {"every kind",
       "1:  " + kA + " = 1:  " + kB + " one\n" +  //
           "2:  " + kA + " ! 2:  " + kB + " two\n" + patch +  //
           "3:  " + kA + " <  -:  " + kDashes + " three: a title\n" +
           "-:  " + kDashes + " >  3:  " + kB + " \n",
       {{kA, kB, kEqual, "one", ""},
        {kA, kB, kNotEqual, "two", patchData},
        {kA, kDashes, kLess, "three: a title", ""},
        {kDashes, kB, kGreater, "", ""}}, ""},
      // Git right-aligns the numbers; pair lines up to "12:" keep the column.
      {"two-digit numbers",
       " 9:  " + kA + " <  -:  " + kDashes + " c9\n" +  //
           "10:  " + kA + " !  9:  " + kB + " c10\n" + patch +
           " -:  " + kDashes + " > 10:  " + kB + " c11\n",
       {{kA, kDashes, kLess, "c9", ""}, {kA, kB, kNotEqual, "c10", patchData}, {kDashes, kB, kGreater, "c11", ""}}, ""},
      // The indented look-alike is patch text even as the first patch line.
      {"look-alike after the first pair",
       "1:  " + kA + " ! 1:  " + kB + " forge\n" +  //
           "         1:  aaaaaaa ! 2:  bbbbbbb x\n" + "    +1:  aaaaaaa ! 2:  bbbbbbb x\n",
       {{kA, kB, kNotEqual, "forge", "     1:  aaaaaaa ! 2:  bbbbbbb x\n+1:  aaaaaaa ! 2:  bbbbbbb x\n"}}, ""},
      {"changed pair last, no final newline",
       "1:  " + kA + " ! 1:  " + kB + " t\n" + "    -a\n" + "    +b",
       {{kA, kB, kNotEqual, "t", "-a\n+b\n"}}, ""},
      {"pair last, no final newline",
       "1:  " + kA + " ! 1:  " + kB + " t\n" + "    -a\n" + "2:  " + kA + " = 2:  " + kB + " u",
       {{kA, kB, kNotEqual, "t", "-a\n"}, {kA, kB, kEqual, "u", ""}}, ""},
      {"title not UTF-8", "1:  " + kA + " = 1:  " + kB + " caf\xe9\n", {{kA, kB, kEqual, "caf\xe9", ""}}, ""},
      {"not a pair first", "    @@ x\n", {}, "range-diff commit pair not found, current line:     @@ x"},
      {"upper-case IDs are no pair", "1:  ABC = 1:  " + kB + " t\n", {},
       "range-diff commit pair not found, current line: 1:  ABC = 1:  " + kB + " t"},
      {"patch text after an equal pair",
       "1:  " + kA + " = 1:  " + kB + " t\n" + "    @@ x\n",
       {{kA, kB, kEqual, "t", ""}},
       "range-diff commit pair not found, current line:     @@ x"},
      // Indented lines below an equal pair are no patch of it, also when
      // its line came right after a changed pair's patch.
      {"patch text after an equal pair that follows a changed one",
       "1:  " + kA + " ! 1:  " + kB + " t\n" + "    -a\n" + "2:  " + kA + " = 2:  " + kB + " u\n" + "    @@ x\n",
       {{kA, kB, kNotEqual, "t", "-a\n"}, {kA, kB, kEqual, "u", ""}},
       "range-diff commit pair not found, current line:     @@ x"},
      {"short patch line",
       "1:  " + kA + " = 1:  " + kB + " t\n" + "2:  " + kA + " ! 2:  " + kB + " u\n" + "    -a\n" + "  \n" +
           "3:  " + kA + " = 3:  " + kB + " v\n",
       {{kA, kB, kEqual, "t", ""}},
       "range-diff patch data too short, line size: 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed got = parse(c.output);
    // Uses CommitPair's defaulted equality, so every field counts, and the order of the pairs too.
    EXPECT_THAT(got.pairs, ElementsAreArray(c.pairs));
    EXPECT_EQ(got.err, c.err);
  }
}

// A source that fails after its data, recording how much was read.
class FailingReader final : public Reader {
 public:
  FailingReader(std::string data, Error err) : data_(std::move(data)), err_(std::move(err)) {}
  // Hands out all the data before the first error, then repeats that error on each further call.
  // With no data, the first call fails.
  Result<size_t> Read(std::span<char> buf) override {
    if (pos_ == data_.size()) return std::unexpected(err_);
    const size_t n = std::min(buf.size(), data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  // True once the last byte has been handed out, even if the reader has not yet been asked for
  // more.
  bool drained() const { return pos_ == data_.size(); }

 private:
  std::string data_;
  Error err_;
  size_t pos_ = 0;
};

TEST(ParserTest, ReadErrorsAndDrainingAfterAFailure) {
  FailingReader broken("1:  " + kA + " ! 1:  " + kB + " t\n    -a\n", NewError("pipe broke"));
  Parser parser(broken);
  // The pair line and one patch line were read before the error, yet the unfinished pair is not
  // returned.
  EXPECT_FALSE(parser.Parse());
  EXPECT_EQ(parser.Err().Message(), "reading patch data: pipe broke");

  // A parse that stops early reads the rest, so that Git is never left
  // blocked on a full pipe.
  std::string rest;
  // Each line is 97 bytes, about 97,000 in all, far beyond the parser's 4096-byte buffer. One
  // refill therefore cannot drain the source by accident.
  for (int i = 0; i < 1000; ++i) rest += "1:  " + kA + " = 1:  " + kB + " more\n";
  FailingReader long_output("garbage\n" + rest, ErrEOF);
  Parser stopped(long_output);
  EXPECT_FALSE(stopped.Parse());
  EXPECT_EQ(stopped.Err().Message(), "range-diff commit pair not found, current line: garbage");
  // This call does the draining: the parser is already finished, so it reads and discards until
  // the source reports an error, here ErrEOF.
  EXPECT_FALSE(stopped.Parse());
  EXPECT_TRUE(long_output.drained());
}

TEST(ParseCompareSymbolTest, Symbols) {
  EXPECT_EQ(ParseCompareSymbol("=").value(), kEqual);
  EXPECT_EQ(ParseCompareSymbol(">").value(), kGreater);
  EXPECT_EQ(ParseCompareSymbol("<").value(), kLess);
  EXPECT_EQ(ParseCompareSymbol("!").value(), kNotEqual);
  // The whole string must match, so a doubled symbol or a trailing blank is refused.
  for (const char* bad : {"", "!!", "x", "= "}) {
    Result<Comparator> got = ParseCompareSymbol(bad);
    // Must be an ASSERT: it leaves the test on failure, and calling error() on a result that holds
    // a value is undefined.
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_EQ(got.error().Message(), std::string("invalid compare symbol: ") + bad);
  }
}

}  // namespace
}  // namespace ostrel::rangediff
