#include "internal/command/stderr_buffer.h"

#include <gtest/gtest.h>

namespace ostrel::command {
namespace {

std::unique_ptr<stderrBuffer> Spawner() { return stderrBuffer::New(10000, 4096, "\n").value(); }

TEST(StderrBufferTest, KeepsLinesCutToTheirLimitAndTheWholeToItsLimit) {
  const std::string long_line(5000, 'a');
  const struct {
    const char* name;
    std::vector<std::string> writes;
    std::string want;
  } cases[] = {
      {"long line then a short one", {long_line + "\nx"}, std::string(4096, 'a') + "\nx"},
      {"long line in pieces", {std::string(3000, 'a'), std::string(2000, 'a'), "\nx"}, std::string(4096, 'a') + "\nx"},
      {"no newline at all", {std::string(20000, 'b')}, std::string(4096, 'b')},
      {"empty lines", {"\n\n", "c\n"}, "\n\nc\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto buf = Spawner();
    for (const std::string& w : c.writes) ASSERT_FALSE(buf->Write(w));
    EXPECT_EQ(buf->String(), c.want);
    EXPECT_EQ(buf->Len(), c.want.size());
  }
}

TEST(StderrBufferTest, StopsAtTheBufferLimit) {
  auto buf = Spawner();
  const std::string line = std::string(1000, 'l') + "\n";
  for (int i = 0; i < 20; ++i) ASSERT_FALSE(buf->Write(line));
  // Nine lines with their newlines, then 991 bytes of the tenth and no newline.
  std::string want;
  for (int i = 0; i < 9; ++i) want += line;
  want += std::string(991, 'l');
  EXPECT_EQ(buf->String(), want);
}

TEST(StderrBufferTest, Limits) {
  EXPECT_EQ(stderrBuffer::New(-1, 10, "\n").error().Message(), "invalid limit");
  EXPECT_EQ(stderrBuffer::New(10, -1, "\n").error().Message(), "invalid limit");

  auto nothing = stderrBuffer::New(0, 10, "\n").value();
  EXPECT_FALSE(nothing->Write("abc\n"));
  EXPECT_EQ(nothing->Len(), 0u);

  auto separated = stderrBuffer::New(8, 2, "").value();  // an empty separator is a newline
  EXPECT_FALSE(separated->Write("abc\ndef\nghi\n"));
  EXPECT_EQ(separated->String(), "ab\nde\ngh");

  auto custom = stderrBuffer::New(100, 10, " | ").value();
  EXPECT_FALSE(custom->Write("a\nb\n"));
  EXPECT_EQ(custom->String(), "a | b | ");
}

}  // namespace
}  // namespace ostrel::command
