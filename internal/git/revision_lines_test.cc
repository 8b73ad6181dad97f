/*
 * Checks that the line filter gives the same output and error however its input and output are cut
 * into pieces. A stepped source limits what the filter receives per read, drain limits what is
 * taken from it, and both use the same step.
 */
#include "internal/git/revision_lines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace ostrel::git {
namespace {

// Hands out its text in pieces of at most `step` bytes, then ErrEOF.
class steppedReader final : public Reader {
 public:
  steppedReader(std::string text, size_t step) : text_(std::move(text)), step_(step) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (pos_ == text_.size()) return std::unexpected(ErrEOF);
    const size_t n = std::min({buf.size(), step_, text_.size() - pos_});
    std::memcpy(buf.data(), text_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string text_;
  size_t step_;
  size_t pos_ = 0;
};

// Everything r passes on, read in pieces of at most step bytes, and the
// error that ended it.
std::pair<std::string, Error> drain(Reader& r, size_t step) {
  std::string out;
  for (;;) {
    char buf[64];
    // At most 64 bytes are taken at a time, so the 101 bytes of a long line with its line feed
    // need several reads.
    Result<size_t> n = r.Read(std::span<char>(buf, std::min(step, sizeof buf)));
    if (!n) return {out, n.error()};
    out.append(buf, *n);
  }
}

TEST(RevisionLinesReaderTest, PassesWholeAcceptedLinesInAnyPieces) {
  struct Case {
    std::string input;
    std::string passed;
    std::string err;  // empty: ends with ErrEOF
  };
  const std::string line = std::string(100, 'a');
  // In the NUL row the length 14 is given explicitly, since a string built from the bare literal
  // would end at the NUL after "fe". Rows with an error still expect "main\n", the line accepted
  // before the refusal.
  const Case cases[] = {
      {"", "", ""},
      {"main\n--not\n^feature\n--glob=refs/x/*", "main\n--not\n^feature\n--glob=refs/x/*", ""},
      {line + "\n" + line + "\n", line + "\n" + line + "\n", ""},
      {"main\n--reflog\nfeature\n", "main\n", R"(invalid revision line "--reflog": revision can't start with '-')"},
      {"main\n--", "main\n", R"(invalid revision line "--": revision can't start with '-')"},
      {std::string("main\nfe\0ature\n", 14), "main\n",
       R"(invalid revision line "fe\x00ature": revision can't contain NUL)"},
  };
  for (const Case& c : cases) {
    for (size_t step : {size_t{1}, size_t{3}, size_t{64}}) {
      SCOPED_TRACE(c.input + " in pieces of " + std::to_string(step));
      steppedReader source(c.input, step);
      int refusals = 0;
      // Counts refusals, to show that the callback runs once for a refused line and not at all at
      // a normal end.
      RevisionLinesReader checked(source, [&] { ++refusals; });
      auto [passed, err] = drain(checked, step);
      EXPECT_EQ(passed, c.passed);
      if (c.err.empty()) {
        EXPECT_EQ(err, ErrEOF);
        EXPECT_FALSE(checked.Err());
        EXPECT_EQ(refusals, 0);
      } else {
        EXPECT_EQ(err.Message(), c.err);
        EXPECT_EQ(checked.Err().Message(), c.err);
        EXPECT_EQ(refusals, 1);
        // Reading again after the failure must repeat the same error, even into an empty buffer,
        // without another callback.
        EXPECT_EQ(checked.Read(std::span<char>()).error().Message(), c.err);
        EXPECT_EQ(refusals, 1);
      }
    }
  }
}

}  // namespace
}  // namespace ostrel::git
