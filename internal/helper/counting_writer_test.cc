/*
 * Checks the running count against what the target really took, for whole writes, for a write
 * refused outright and for one cut off halfway.
 */
#include "internal/helper/counting_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace ostrel::helper {
namespace {

class FailingWriter final : public Writer {
 public:
  Error Write(std::string_view) override { return NewError("disk full"); }
};

TEST(CountingWriterTest, CountsWhatTheWriterAccepted) {
  StringWriter out;
  CountingWriter counter(out);
  EXPECT_FALSE(counter.Write("hello "));
  EXPECT_FALSE(counter.Write(""));
  EXPECT_FALSE(counter.Write("world"));
  EXPECT_EQ(counter.N, 11);
  EXPECT_EQ(out.str(), "hello world");

  FailingWriter failing;
  // Swapping the target keeps N, so the refused write must leave the 11 bytes counted before.
  counter.W = &failing;
  const Error err = counter.Write("lost");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "disk full");
  EXPECT_EQ(counter.N, 11);
}

// A pipe that cannot take everything without blocking: the bytes that went
// in before the write failed are counted.
TEST(CountingWriterTest, CountsThePartOfAFailedWriteThatWentThrough) {
  int fds[2];
  // Without O_NONBLOCK the write below would wait forever, since nothing reads until it returns.
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
  FdWriter pipe(fds[1]);
  CountingWriter counter(pipe);
  // 4 << 20 is 4 MiB, far above the usual capacity of a pipe.
  const Error err = counter.Write(std::string(4 << 20, 'x'));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "write: Resource temporarily unavailable");

  int64_t in_pipe = 0;
  char buf[65536];
  // The flag holds for the read end too: once the pipe is drained, read gives -1 and the loop
  // ends, although the write end is still open.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) in_pipe += n;
  EXPECT_GT(in_pipe, 0);
  EXPECT_EQ(counter.N, in_pipe);
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace ostrel::helper
