#include "internal/helper/counting_writer.h"

#include <gtest/gtest.h>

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
  counter.W = &failing;
  const Error err = counter.Write("lost");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "disk full");
  EXPECT_EQ(counter.N, 11);
}

}  // namespace
}  // namespace ostrel::helper
