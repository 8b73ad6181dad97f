/*
 * Runs the line sender and the range reader over in-memory text. A fake source limits how much
 * each read returns and chooses the error at its end, so line and block borders fall in many
 * places and failures can be placed exactly. Sender calls are recorded and then compared as a
 * whole or by batch size and flag.
 */
#include "internal/helper/lines/lines.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "internal/base/format.h"
#include "internal/base/io.h"

namespace ostrel::lines {
namespace {

// Hands out its text at most `chunk` bytes per read, then fails with `err`.
class StringReader final : public Reader {
 public:
  explicit StringReader(std::string text, size_t chunk = 1 << 20, Error err = ErrEOF)
      : text_(std::move(text)), chunk_(chunk), err_(err) {}
  Result<size_t> Read(std::span<char> buf) override {
    // Once the text is used up every further read fails the same way, so a caller may safely ask
    // again.
    if (pos_ == text_.size()) return std::unexpected(err_);
    // The smallest of three bounds: the caller's buffer, the chunk size and what is left of the
    // text.
    const size_t n = std::min({buf.size(), chunk_, text_.size() - pos_});
    std::memcpy(buf.data(), text_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string text_;
  size_t chunk_;
  Error err_;
  size_t pos_ = 0;
};

std::string NumberedLines(int n, char delim = '\n') {
  std::string out;
  for (int i = 1; i <= n; ++i) out += Sprintf("line%d%c", i, delim);
  return out;
}

struct Call {
  std::vector<std::string> lines;
  bool has_next_page;
  bool operator==(const Call&) const = default;
};

// The sender calls that Send makes, and its error.
std::pair<std::vector<Call>, Error> Collect(Reader& r, const SenderOpts& opts) {
  std::vector<Call> calls;
  const Error err = Send(
      r,
      [&](const std::vector<std::string>& lines, bool has_next) {
        calls.push_back({lines, has_next});
        return Error();
      },
      opts);
  return {calls, err};
}

// The batch sizes and flags of the calls.
std::vector<std::pair<size_t, bool>> Shape(const std::vector<Call>& calls) {
  std::vector<std::pair<size_t, bool>> shape;
  for (const Call& c : calls) shape.emplace_back(c.lines.size(), c.has_next_page);
  return shape;
}

TEST(SendTest, BatchesAndTheNextPageFlag) {
  // The limit cases come in pairs: 40 lines with a limit of 40 leave the flag false, and a 41st
  // line turns it on without being sent. No lines, or a limit of 0 or less, means the sender is
  // not called at all, not even with an empty batch.
  const struct {
    int lines, limit;
    std::vector<std::pair<size_t, bool>> want;
  } cases[] = {
      {45, 100, {{20, false}, {20, false}, {5, false}}},
      {40, 40, {{20, false}, {20, false}}},
      {41, 40, {{20, false}, {20, true}}},
      {20, 20, {{20, false}}},
      {5, 3, {{3, true}}},
      {0, 10, {}},
      {5, 0, {}},
      {5, -1, {}},
  };
  for (const auto& c : cases) {
    // Short reads must not change what is sent.
    for (size_t chunk : {size_t(1) << 20, size_t(3)}) {
      // Reading uses up the source, so each run needs a new one. In reads of 3 bytes "line1\n"
      // arrives in two pieces and has to be put together again.
      StringReader r(NumberedLines(c.lines), chunk);
      auto [calls, err] = Collect(r, SenderOpts{.Limit = c.limit});
      EXPECT_FALSE(err);
      EXPECT_EQ(Shape(calls), c.want) << c.lines << " lines, limit " << c.limit << ", reads of " << chunk;
    }
  }
  StringReader r(NumberedLines(22));
  auto [calls, err] = Collect(r, SenderOpts{.Limit = 100});
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].lines.front(), "line1");
  EXPECT_EQ(calls[1].lines, (std::vector<std::string>{"line21", "line22"}));
}

TEST(SendTest, EndOfOutput) {
  // The NUL case gives its length, 8, because a string built from the bare literal would end at
  // the first NUL. Its second line also shows that a newline is plain content under another
  // delimiter.
  const struct {
    const char* name;
    std::string input;
    char delim;
    std::vector<std::string> want;
  } cases[] = {
      {"final delimiter adds no empty line", "a\nb\n", '\n', {"a", "b"}},
      {"final line without delimiter", "a\nb", '\n', {"a", "b"}},
      {"empty line ends the output", "a\n\nb\n", '\n', {"a"}},
      {"NUL delimiter", std::string("a b\0c\nd\0", 8), '\0', {"a b", "c\nd"}},
  };
  for (const auto& c : cases) {
    StringReader r(c.input);
    auto [calls, err] = Collect(r, SenderOpts{.Delimiter = c.delim, .Limit = 10});
    EXPECT_FALSE(err) << c.name;
    // Stops before calls[0] is read, which would be out of bounds if nothing was sent.
    ASSERT_EQ(calls.size(), 1u) << c.name;
    EXPECT_EQ(calls[0], (Call{c.want, false})) << c.name;
  }
}

TEST(SendTest, PageToken) {
  // The inner lambda holds its own copy of the token, so it stays valid after the outer call
  // returns.
  auto token = [](std::string t) { return [t](std::string_view line) { return line == t; }; };
  const struct {
    const char* name;
    std::string token;
    bool token_error;
    std::vector<std::string> want;
    Error want_err;
  } cases[] = {
      {"starts after the token", "line2", false, {"line3", "line4"}, nullptr},
      {"token on the last line", "line4", false, {}, nullptr},
      {"empty token matches before the first line", "", false, {"line1", "line2", "line3", "line4"}, nullptr},
      {"missing token without error", "nope", false, {}, nullptr},
      {"missing token with error", "nope", true, {}, ErrInvalidPageToken},
  };
  for (const auto& c : cases) {
    StringReader r(NumberedLines(4));
    auto [calls, err] =
        Collect(r, SenderOpts{.Limit = 10, .IsPageToken = token(c.token), .PageTokenError = c.token_error});
    // A nullptr in want_err stands for no error.
    EXPECT_EQ(err, c.want_err) << c.name;
    std::vector<std::string> got;
    // Batches are joined, since only which lines arrive matters here.
    for (const Call& call : calls) got.insert(got.end(), call.lines.begin(), call.lines.end());
    EXPECT_EQ(got, c.want) << c.name;
  }
  StringReader r("a\n");
  // The source does hold a line, but with a limit of 0 the answer comes before any read.
  EXPECT_EQ(Collect(r, SenderOpts{.Limit = 0, .PageTokenError = true}).second, ErrInvalidPageToken);
  EXPECT_EQ(ErrInvalidPageToken.Message(), "could not find page token");
}

TEST(SendTest, FilteredLinesNeitherCountNorMakeAnotherPage) {
  const auto only_a = std::make_shared<const re2::RE2>("^a");
  // a3 is the third match, one more than the limit, so another page is announced.
  StringReader more("a1\nb1\na2\nb2\na3\n");
  EXPECT_EQ(Collect(more, SenderOpts{.Limit = 2, .Filter = only_a}).first,
            (std::vector<Call>{{{"a1", "a2"}, true}}));
  // b2 follows the second match but fails the filter before the limit is looked at, so it does not
  // count as a further page.
  StringReader no_more("a1\nb1\na2\nb2\n");
  EXPECT_EQ(Collect(no_more, SenderOpts{.Limit = 2, .Filter = only_a}).first,
            (std::vector<Call>{{{"a1", "a2"}, false}}));
}

TEST(SendTest, ErrorsAreReturnedUnchanged) {
  const Error broken = NewError("broken pipe");
  // All three lines are read before the source fails.
  StringReader failing(NumberedLines(3), 1 << 20, broken);
  auto [calls, err] = Collect(failing, SenderOpts{.Limit = 10});
  EXPECT_EQ(err, broken);
  // Three lines do not fill a batch, so they were still waiting when the error came and are
  // dropped with it.
  EXPECT_TRUE(calls.empty());

  const Error closed = NewError("stream closed");
  StringReader r(NumberedLines(30));
  int sends = 0;
  EXPECT_EQ(Send(
                r,
                [&](const std::vector<std::string>&, bool) {
                  ++sends;
                  return closed;
                },
                SenderOpts{.Limit = 100}),
            closed);
  EXPECT_EQ(sends, 1);
}

std::string ReadAll(Reader& r) {
  std::string out;
  char buf[7];  // small reads, so that pending bytes carry over
  for (;;) {
    auto n = r.Read(buf);
    if (!n) {
      // An error other than the end fails the test, but the loop still stops.
      EXPECT_EQ(n.error(), ErrEOF);
      return out;
    }
    out.append(buf, *n);
  }
}

TEST(RangeReaderTest, PassesOnlyTheRange) {
  // 70,000 bytes exceed two blocks of 32,768, so the line needs at least three reads, both when it
  // is skipped and when it is passed on.
  const std::string long_line(70'000, 'x');  // spans several 32 KiB blocks
  // The ranges also reach past the end of the input: 4 to 9 gives just the unterminated "d", and 5
  // to 9 of four lines gives nothing.
  const struct {
    std::string input;
    uint64_t start, end;
    std::string want;
  } cases[] = {
      {"a\nb\nc\nd", 2, 3, "b\nc\n"},
      {"a\nb\nc\nd", 4, 9, "d"},
      {"a\nb\nc\nd", 1, 1, "a\n"},
      {"a\nb\nc\nd\n", 5, 9, ""},
      {long_line + "\nb\n" + long_line + "\nd\n", 2, 3, "b\n" + long_line + "\n"},
  };
  for (const auto& c : cases) {
    // One byte per read puts a block border after every byte, so the line count has to carry over
    // between blocks.
    for (size_t chunk : {size_t(1) << 20, size_t(1), size_t(5)}) {
      StringReader source(c.input, chunk);
      auto r = NewRangeReader(source, c.start, c.end);
      EXPECT_EQ(ReadAll(*r), c.want) << c.start << "-" << c.end << ", reads of " << chunk;
    }
  }
}

TEST(RangeReaderTest, SourceErrorsAreReturned) {
  const Error broken = NewError("broken pipe");
  StringReader source("a\nb\n", 1 << 20, broken);
  auto r = NewRangeReader(source, 1, 5);
  char buf[16];
  // The four bytes that came before the failure are delivered first; the error follows on the next
  // read.
  EXPECT_EQ(*r->Read(buf), 4u);
  auto n = r->Read(buf);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error(), broken);
}

TEST(ValidateRangeTest, Cases) {
  // Equal bounds are a valid range of one line.
  EXPECT_FALSE(ValidateRange(1, 1));
  EXPECT_FALSE(ValidateRange(2, 9));
  EXPECT_EQ(ValidateRange(0, 5).Message(), "line range start must be at least 1");
  EXPECT_EQ(ValidateRange(3, 2).Message(), "line range end must not be smaller than start");
}

}  // namespace
}  // namespace ostrel::lines
