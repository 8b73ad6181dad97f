/*
 * Checks the reader and writer against lambdas in place of RPC streams; these count calls or
 * record chunk sizes, so the tests see how often the receive or send function ran as well as what
 * came through.
 */
#include "streamio/streamio.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace ostrel::streamio {
namespace {

using ::testing::ElementsAre;

TEST(ReaderTest, ErrorComesWithTheLastBytes) {
  int calls = 0;
  Reader r = NewReader([&]() -> std::pair<std::string, Error> {
    ++calls;
    return {"0123456789", ErrEOF};
  });
  char buf[4];
  // Ten bytes through a four-byte buffer: ErrEOF waits for the read that drains the chunk, then
  // repeats with 0 bytes.
  const std::pair<size_t, Error> want[] = {{4, Error()}, {4, Error()}, {2, ErrEOF}, {0, ErrEOF}};
  for (const auto& [n, err] : want) {
    auto got = r.Read(buf);
    EXPECT_EQ(got.first, n);
    EXPECT_EQ(got.second, err);
  }
  EXPECT_EQ(calls, 1);
}

TEST(ReaderTest, EmptyChunkReadsNothingAndReceivesAgain) {
  std::vector<std::pair<std::string, Error>> chunks = {{"", Error()}, {"ab", Error()}, {"", ErrEOF}};
  size_t next = 0;
  // at() throws past the third chunk, so receiving again after ErrEOF would fail the test.
  Reader r = NewReader([&] { return chunks.at(next++); });
  char buf[8];
  auto first = r.Read(buf);
  EXPECT_EQ(first.first, 0u);
  EXPECT_FALSE(first.second);
  auto second = r.Read(buf);
  EXPECT_EQ(std::string(buf, second.first), "ab");
  EXPECT_FALSE(second.second);
  EXPECT_EQ(r.Read(buf).second, ErrEOF);
  EXPECT_EQ(r.Read(buf).second, ErrEOF);
  EXPECT_EQ(next, 3u);
}

TEST(WriterTest, ChunksAndPartialFailure) {
  const std::string data(300000, 'x');
  std::vector<size_t> sizes;
  Writer w = NewWriter([&](std::string_view chunk) {
    sizes.push_back(chunk.size());
    return Error();
  });
  auto [n, err] = w.WriteCounted(data);
  EXPECT_EQ(n, data.size());
  EXPECT_FALSE(err);
  // 300000 - 2 * 131072 leaves 37856 bytes for the last chunk.
  EXPECT_THAT(sizes, ElementsAre(131072, 131072, 37856));

  sizes.clear();
  EXPECT_FALSE(w.Write(""));
  EXPECT_TRUE(sizes.empty());

  const Error broken = NewError("broken");
  int sends = 0;
  // The second send fails, so only the first chunk counts and the third is not tried.
  Writer failing = NewWriter([&](std::string_view) { return ++sends == 2 ? broken : Error(); });
  auto [sent, failed] = failing.WriteCounted(data);
  EXPECT_EQ(sent, 131072u);
  EXPECT_EQ(failed, broken);
  EXPECT_EQ(sends, 2);
}

TEST(WriterTest, SyncWritersNeverSendAtTheSameTime) {
  std::mutex mu;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  auto send = [&](std::string_view) {
    // A nonzero count before the add means another send is still running; the yield below gives
    // the other thread a chance to enter.
    if (inside.fetch_add(1) != 0) overlapped = true;
    std::this_thread::yield();
    inside.fetch_sub(1);
    return Error();
  };
  Writer out = NewSyncWriter(mu, send);
  Writer err = NewSyncWriter(mu, send);
  const std::string data(WriteBufferSize * 50, 'x');
  std::thread t([&] { EXPECT_FALSE(out.Write(data)); });
  EXPECT_FALSE(err.Write(data));
  // Joining first ensures that both writers are done before the flag is checked.
  t.join();
  EXPECT_FALSE(overlapped);
}

}  // namespace
}  // namespace ostrel::streamio
