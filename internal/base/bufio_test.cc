#include "internal/base/bufio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace ostrel {
namespace {

// Hands out its text in pieces of at most `step` bytes, then ErrEOF.
class pieceReader final : public Reader {
 public:
  pieceReader(std::string text, size_t step) : text_(std::move(text)), step_(step) {}
  Result<size_t> Read(std::span<char> buf) override {
    ++reads;
    if (pos_ == text_.size()) return std::unexpected(ErrEOF);
    const size_t n = std::min({buf.size(), step_, text_.size() - pos_});
    std::memcpy(buf.data(), text_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  int reads = 0;

 private:
  std::string text_;
  size_t step_;
  size_t pos_ = 0;
};

TEST(BufferedReaderTest, ReadSliceAcrossReadsAndBufferLimit) {
  pieceReader src("ab\ncdefgh\nij", 1);
  BufferedReader r(src, 4);
  auto [line, err] = r.ReadSlice('\n');
  EXPECT_EQ(line, "ab\n");
  EXPECT_FALSE(err);
  // "cdef" fills the buffer without a line feed.
  std::tie(line, err) = r.ReadSlice('\n');
  EXPECT_EQ(line, "cdef");
  EXPECT_EQ(err, ErrBufferFull);
  std::tie(line, err) = r.ReadSlice('\n');
  EXPECT_EQ(line, "gh\n");
  // The last piece comes with the end of the stream, which then stays.
  std::tie(line, err) = r.ReadSlice('\n');
  EXPECT_EQ(line, "ij");
  EXPECT_EQ(err, ErrEOF);
  std::tie(line, err) = r.ReadSlice('\n');
  EXPECT_EQ(line, "");
  EXPECT_EQ(err, ErrEOF);
}

TEST(BufferedReaderTest, PeekLooksAheadAcrossReadsWithoutConsuming) {
  pieceReader src("abcdefg", 2);
  BufferedReader r(src, 4);
  ASSERT_TRUE(r.ReadByte());
  // "bcd" takes two reads of the source and a move to the buffer's front.
  auto [bytes, err] = r.Peek(3);
  EXPECT_EQ(bytes, "bcd");
  EXPECT_FALSE(err);
  std::tie(bytes, err) = r.Peek(5);
  EXPECT_EQ(bytes, "bcde");
  EXPECT_EQ(err, ErrBufferFull);
  ASSERT_EQ(r.Discard(3).first, 3u);
  // Near the end: what is left, with the end of the stream, which the
  // following reads still see after the bytes.
  std::tie(bytes, err) = r.Peek(4);
  EXPECT_EQ(bytes, "efg");
  EXPECT_EQ(err, ErrEOF);
  std::string rest;
  EXPECT_EQ(r.ReadUntil('\n', rest), ErrEOF);
  EXPECT_EQ(rest, "efg");
}

TEST(BufferedReaderTest, ReadUntilGrowsPastTheBuffer) {
  const std::string long_line(10000, 'x');
  pieceReader src(long_line + "\nrest", 3000);
  BufferedReader r(src, 16);
  std::string out;
  EXPECT_FALSE(r.ReadUntil('\n', out));
  EXPECT_EQ(out, long_line + "\n");

  out.clear();
  EXPECT_EQ(r.ReadUntil('\n', out), ErrEOF);
  EXPECT_EQ(out, "rest");
}

TEST(BufferedReaderTest, ReadServesBufferedBytesFirst) {
  pieceReader src("one\ntwo", 100);
  BufferedReader r(src, 64);
  EXPECT_EQ(r.ReadSlice('\n').first, "one\n");
  EXPECT_EQ(r.Buffered(), 3u);
  char buf[8];
  Result<size_t> n = r.Read(buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string_view(buf, *n), "two");
  EXPECT_EQ(src.reads, 1);
  EXPECT_EQ(r.Read(buf).error(), ErrEOF);
}

TEST(BufferedReaderTest, ByteReadsSkipsAndANewSource) {
  const Error broken = NewError("broken pipe");
  // Hands out "abcdef", then fails.
  class failing final : public Reader {
   public:
    explicit failing(Error err) : err_(std::move(err)) {}
    Result<size_t> Read(std::span<char> buf) override {
      if (done_) return std::unexpected(err_);
      done_ = true;
      std::memcpy(buf.data(), "abcdef", 6);
      return 6;
    }

   private:
    Error err_;
    bool done_ = false;
  } src(broken);
  BufferedReader r(src, 16);
  EXPECT_EQ(*r.ReadByte(), 'a');
  auto [skipped, err] = r.Discard(2);
  EXPECT_EQ(skipped, 2u);
  EXPECT_FALSE(err);
  std::tie(skipped, err) = r.Discard(10);
  EXPECT_EQ(skipped, 3u);
  EXPECT_EQ(err, broken);

  pieceReader other("xyz", 1);
  r.Reset(other);
  EXPECT_EQ(*r.ReadByte(), 'x');
  EXPECT_EQ(r.ReadSlice('\0').first, "yz");
}

// Records each write it gets, or fails them all.
class recordingWriter final : public Writer {
 public:
  Error Write(std::string_view data) override {
    if (fail) return fail;
    writes.emplace_back(data);
    return Error();
  }
  std::vector<std::string> writes;
  Error fail;
};

TEST(BufferedWriterTest, CollectsUntilFullOrFlushedAndKeepsTheFirstError) {
  recordingWriter dst;
  BufferedWriter w(dst, 4);
  ASSERT_FALSE(w.Write("ab"));
  ASSERT_FALSE(w.Write("cdef"));  // fills to four bytes, flushes, keeps "ef"
  EXPECT_EQ(dst.writes, std::vector<std::string>{"abcd"});
  EXPECT_EQ(w.Buffered(), 2u);
  ASSERT_FALSE(w.Flush());
  ASSERT_FALSE(w.Write("0123456789"));  // nothing buffered: written whole
  EXPECT_EQ(dst.writes, (std::vector<std::string>{"abcd", "ef", "0123456789"}));

  dst.fail = NewError("closed");
  ASSERT_FALSE(w.Write("x"));
  EXPECT_EQ(w.Flush(), dst.fail);
  dst.fail = Error();
  EXPECT_TRUE(w.Write("y"));
  EXPECT_TRUE(w.Flush());
}

}  // namespace
}  // namespace ostrel
