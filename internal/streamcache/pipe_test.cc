/*
 * Checks how a pipe's writer and readers hold up and release each other, on a real file in a
 * temporary directory. Calls expected to block run in std::async; a 20 ms wait that times out
 * shows they have not returned, and the test then makes the write, read, close or cancel that lets
 * them go.
 */
#include "internal/streamcache/pipe.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "internal/testhelper/fs.h"

namespace ostrel::streamcache {
namespace {

class PipeTest : public ::testing::Test {
 protected:
  // Creates the file with O_EXCL under a fixed name, so a test can call this once. The pipe owns
  // the descriptor afterwards.
  std::pair<std::unique_ptr<pipeReader>, std::shared_ptr<pipe>> Make(bool backpressure,
                                                                     const Context& ctx = Context()) {
    const std::string name = dir_.Join("entry");
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    auto made = newPipe(fd, name, backpressure, ctx);
    EXPECT_TRUE(made) << made.error().Message();
    return std::move(*made);
  }

  static std::string ReadN(pipeReader& r, size_t n) {
    std::string out(n, '\0');
    EXPECT_FALSE(ReadFull(r, std::span<char>(out.data(), n)));
    return out;
  }

  testhelper::TempDir dir_;
};

TEST_F(PipeTest, ReadersFollowTheWriterAndEndOnlyAfterClose) {
  auto [first, p] = Make(false);
  ASSERT_FALSE(p->Write("abc"));
  EXPECT_EQ(ReadN(*first, 3), "abc");

  // A read with nothing new waits until the writer advances.
  auto pending = std::async(std::launch::async, [&r = *first] { return ReadN(r, 2); });
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  ASSERT_FALSE(p->Write("de"));
  EXPECT_EQ(pending.get(), "de");

  // Opened when 5 bytes are in the file, yet it starts at the first of them, so the copy below
  // counts 5.
  auto late = p->OpenReader(Context());
  ASSERT_TRUE(late);
  ASSERT_FALSE(p->Close());
  EXPECT_EQ(p->Close(), errWriterAlreadyClosed);

  char buf[16];
  EXPECT_EQ(first->Read(buf).error(), ErrEOF);
  Result<int64_t> all = Copy(*std::make_unique<StringWriter>(), **late);
  EXPECT_EQ(all.value_or(-1), 5);
  ASSERT_FALSE(first->Close());
  ASSERT_FALSE((*late)->Close());

  // Once the writer has finished, a reader opened after every other left
  // still reads the whole file.
  auto after = p->OpenReader(Context());
  ASSERT_TRUE(after) << after.error().Message();
  StringWriter out;
  ASSERT_TRUE(Copy(out, **after));
  EXPECT_EQ(out.str(), "abcde");
}

TEST_F(PipeTest, BackpressureHoldsTheWriterUntilAReaderCatchesUpOrLeaves) {
  auto [reader, p] = Make(true);
  // Passes at once, since both positions are 0. It leaves 3 bytes written and 0 read, which holds
  // up "two" until ReadN has taken all 3.
  ASSERT_FALSE(p->Write("one"));

  auto second = std::async(std::launch::async, [p = p] { return p->Write("two"); });
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  EXPECT_EQ(ReadN(*reader, 3), "one");
  EXPECT_FALSE(second.get());

  // The only reader stops reading and then leaves: the blocked write fails
  // without writing, as does Close, and no new reader can join.
  auto third = std::async(std::launch::async, [p = p] { return p->Write("three"); });
  EXPECT_EQ(third.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  // 6 bytes are written and 3 read at this point, so with no more reads only the reader's leaving
  // can release the third write.
  ASSERT_FALSE(reader->Close());
  EXPECT_EQ(third.get(), errWrongCloseOrder);
  EXPECT_EQ(p->Close(), errWrongCloseOrder);
  EXPECT_EQ(p->OpenReader(Context()).error(), errWrongCloseOrder);
  EXPECT_EQ(testhelper::ReadFile(dir_.Join("entry")), "onetwo");
}

TEST_F(PipeTest, WithoutBackpressureTheWriterFailsOnceEveryReaderLeft) {
  auto [reader, p] = Make(false);
  ASSERT_FALSE(p->Write("a"));
  ASSERT_FALSE(p->Write("b"));  // nobody has read yet: no wait
  ASSERT_FALSE(reader->Close());
  // The earlier writes succeeded although nothing had been read; this one fails because no reader
  // is left.
  EXPECT_EQ(p->Write("c"), errWrongCloseOrder);
}

TEST_F(PipeTest, AReaderWhoseContextEndsStopsWaitingForAStalledWriter) {
  auto [ctx, cancel] = WithCancel(Context());
  auto [reader, p] = Make(false, ctx);
  ASSERT_FALSE(p->Write("x"));
  // Takes the only byte, so that the next Read has nothing to return and must wait for the writer
  // or the context.
  EXPECT_EQ(ReadN(*reader, 1), "x");
  auto waiting = std::async(std::launch::async, [&r = *reader] {
    char buf[4];
    return r.Read(buf);
  });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  cancel();
  Result<size_t> got = waiting.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), ErrCanceled);
}

}  // namespace
}  // namespace ostrel::streamcache
