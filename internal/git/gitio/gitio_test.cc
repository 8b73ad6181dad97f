/*
 * Drives both readers through a source that hands out its data in chunks of a chosen size, so that
 * the border between data and trailer falls at different places. ReadAll collects what comes
 * through and the error that ended it, and the cases compare both with what they expect.
 */
#include "internal/git/gitio/gitio.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/base/format.h"
#include "internal/testhelper/chunked_reader.h"

namespace ostrel::gitio {
namespace {

using testhelper::ChunkedReader;

// Everything r passes on, read `want` bytes at a time, and how it ended.
std::pair<std::string, Error> ReadAll(Reader& r, size_t want) {
  std::string out, buf(want, '\0');
  for (;;) {
    auto n = r.Read(std::span<char>(buf.data(), buf.size()));
    if (!n) return {out, n.error()};
    out.append(buf.data(), *n);
  }
}

std::string SHA1(std::string_view data) {
  auto h = git::ObjectHashSHA1.Hash();
  h->Write(data);
  return h->Sum();
}

TEST(TrailerReaderTest, HoldsBackTheTrailerHoweverItIsRead) {
  std::string body;
  for (int i = 0; i < 20000; ++i) body += static_cast<char>('a' + i % 26);
  // The 20007 bytes exceed the 8192-byte buffer, so it has to be refilled; chunks range from one
  // byte to more than the source, and reads to more than the buffer holds.
  for (size_t chunk : {1, 7, 8192, 100000}) {
    for (size_t want : {1, 3, 4096, 65536}) {
      ChunkedReader src(body + "TRAILER", chunk);
      TrailerReader r(src, 7);
      EXPECT_EQ(r.Trailer().error().Message(), "cannot get trailer before reader has reached EOF");
      auto [got, err] = ReadAll(r, want);
      EXPECT_EQ(err, ErrEOF) << err.Message();
      EXPECT_EQ(got, body) << chunk << " " << want;
      EXPECT_EQ(*r.Trailer(), "TRAILER");
    }
  }
}

TEST(TrailerReaderTest, ShortSourceHasNoTrailer) {
  // Three bytes never exceed the trailer size of 7, so not one is passed on.
  ChunkedReader src("abc", 1);
  TrailerReader r(src, 7);
  auto [got, err] = ReadAll(r, 1);
  EXPECT_EQ(err, ErrEOF);
  EXPECT_EQ(got, "");
  EXPECT_EQ(r.Trailer().error().Message(), "not enough bytes to yield trailer");
}

TEST(HashfileReaderTest, Checksums) {
  const std::string body(10000, 'x');
  struct Case {
    std::string name, file, data, err;
  };
  std::string bad = body + SHA1(body);
  // Flips one bit of the checksum and leaves the data whole, so the body still comes through
  // before the mismatch is reported.
  bad.back() ^= 1;
  const std::vector<Case> cases = {
      {"whole file", body + SHA1(body), body, "EOF"},
      {"only the checksum of nothing", SHA1(""), "", "EOF"},
      {"other twenty bytes", std::string(20, 'z'), "",
       Sprintf("hashfile checksum mismatch: expected %x got %x", std::string(20, 'z'), SHA1(""))},
      {"last byte changed", bad, body,
       Sprintf("hashfile checksum mismatch: expected %x got %x", bad.substr(body.size()), SHA1(body))},
      {"nineteen bytes", std::string(19, 'z'), "", "not enough bytes to yield trailer"},
  };
  for (const Case& c : cases) {
    ChunkedReader src(c.file, 333);
    HashfileReader r(src);
    auto [got, err] = ReadAll(r, 100);
    EXPECT_EQ(got, c.data) << c.name;
    EXPECT_EQ(err.Message(), c.err) << c.name;
  }
}

}  // namespace
}  // namespace ostrel::gitio
