/*
 * Checks a pipe whose writes wait for a reader: when a write returns, what each end sees once the
 * other is closed or destroyed, and that concurrent writes do not mix. A write cannot finish
 * without a reader, so the tests that move data run one end on a jthread. ReadAll drains the pipe
 * and hands back the error that ended it, which lets a test tell an orderly end from a failure.
 */
#include "internal/base/syncpipe.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <string>
#include <thread>

namespace ostrel {
namespace {

std::string ReadAll(Reader& r, Error* end) {
  std::string out;
  // Three bytes are fewer than " world" needs, so what is left of one write has to be delivered
  // over several reads.
  std::array<char, 3> buf;
  for (;;) {
    auto n = r.Read(buf);
    if (!n) {
      *end = n.error();
      return out;
    }
    out.append(buf.data(), *n);
  }
}

TEST(SyncPipeTest, WriteReturnsOnlyOnceTheReaderTookEveryByte) {
  auto [r, w] = NewSyncPipe();
  std::atomic<bool> written = false;
  // The lambda holds a copy of w and the test keeps its own, so only the explicit Close gives
  // ReadAll its ErrEOF.
  std::jthread writer([&, w = w] {
    EXPECT_FALSE(w->Write("hello world"));
    written = true;
    EXPECT_FALSE(w->Write("!"));
    (void)w->Close();
  });
  std::array<char, 5> buf;
  auto n = r->Read(buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(buf.data(), *n), "hello");
  // Six bytes of the first write are still unread: it cannot have returned.
  EXPECT_FALSE(written);
  Error end;
  EXPECT_EQ(ReadAll(*r, &end), " world!");
  EXPECT_TRUE(Is(end, ErrEOF));
  // The "!" was sent after the flag was set, so having read it proves that the flag is true.
  EXPECT_TRUE(written);
}

TEST(SyncPipeTest, ClosingTheReadEndFailsAWriteUnderWay) {
  auto [r, w] = NewSyncPipe();
  std::array<char, 2> buf;
  std::jthread reader([&, r = r] {
    ASSERT_TRUE(r->Read(buf).has_value());
    (void)r->Close();
  });
  Error err = w->Write("abcdef");
  // The reader thread must be finished before buf is used again below.
  reader.join();
  EXPECT_TRUE(Is(err, ErrClosedPipe)) << err.Message();
  // The reader took two of the six bytes before closing, and the error carries that count.
  EXPECT_EQ(BytesWritten(err), 2u);
  EXPECT_TRUE(Is(w->Write("x"), ErrClosedPipe));
  EXPECT_TRUE(Is(r->Read(buf).error(), ErrClosedPipe));
}

TEST(SyncPipeTest, CloseErrorsReachTheOtherEnd) {
  const Error cause = NewError("parser gone");
  {
    auto [r, w] = NewSyncPipe();
    (void)r->CloseWithError(cause);
    EXPECT_TRUE(Is(w->Write("x"), cause));
  }
  {
    auto [r, w] = NewSyncPipe();
    (void)w->CloseWithError(cause);
    std::array<char, 1> buf;
    EXPECT_TRUE(Is(r->Read(buf).error(), cause));
  }
}

TEST(SyncPipeTest, DestroyingAnEndClosesIt) {
  auto [r, w] = NewSyncPipe();
  // Moving w leaves the thread with the handle, so the reset destroys the write end without a call
  // to Close.
  std::jthread writer([w = std::move(w)]() mutable { EXPECT_FALSE(w->Write("ab")); w.reset(); });
  Error end;
  EXPECT_EQ(ReadAll(*r, &end), "ab");
  EXPECT_TRUE(Is(end, ErrEOF));
}

TEST(SyncPipeTest, ConcurrentWritesArriveWhole) {
  auto [r, w] = NewSyncPipe();
  const std::string a(1000, 'a'), b(1000, 'b');
  {
    std::jthread t1([&, w = w] { EXPECT_FALSE(w->Write(a)); });
    std::jthread t2([&, w = w] { EXPECT_FALSE(w->Write(b)); });
    std::string got;
    // 1000 is not a multiple of 7, so full reads do not line up with the end of a write.
    std::array<char, 7> buf;
    // Neither writer closes the pipe, so the loop ends on the byte count and not on ErrEOF.
    while (got.size() < 2000) {
      auto n = r->Read(buf);
      ASSERT_TRUE(n.has_value());
      got.append(buf.data(), *n);
    }
    EXPECT_TRUE(got == a + b || got == b + a);
  }
}

}  // namespace
}  // namespace ostrel
