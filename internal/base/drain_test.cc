#include "internal/base/drain.h"

#include <gtest/gtest.h>

#include <thread>

namespace ostrel {
namespace {

// A memory sink that fails once it holds more than `limit` bytes.
class Sink final : public MemoryWriter {
 public:
  explicit Sink(size_t limit = SIZE_MAX) : limit_(limit) {}
  Error Write(std::string_view data) override {
    data_.append(data);
    return data_.size() > limit_ ? NewError("sink full") : Error();
  }
  const std::string& data() const { return data_; }

 private:
  size_t limit_;
  std::string data_;
};

TEST(PipeDrainTest, DrainsWhileNobodyWaitsAndFinishesInline) {
  auto pipe = Pipe();
  ASSERT_TRUE(pipe.has_value());
  auto [reader, writer] = std::move(*pipe);
  Sink sink;
  // The drain owns the read end's descriptor from now on.
  auto drain = PipeDrain::Start(::dup(reader->fd()), sink);
  ASSERT_TRUE(drain.has_value()) << drain.error().Message();
  ASSERT_FALSE(reader->Close());
  // Far more than a pipe holds: this returns only because the background
  // thread reads while nobody has called Finish yet.
  const std::string data(4 << 20, 'd');
  ASSERT_FALSE(writer->Write(data));
  ASSERT_FALSE(writer->Close());
  EXPECT_FALSE((*drain)->Finish());
  EXPECT_EQ(sink.data().size(), data.size());
  EXPECT_FALSE((*drain)->Finish());  // later calls return the same
}

TEST(PipeDrainTest, ASinkErrorClosesThePipe) {
  auto pipe = Pipe();
  ASSERT_TRUE(pipe.has_value());
  auto [reader, writer] = std::move(*pipe);
  Sink sink(1000);
  auto drain = PipeDrain::Start(::dup(reader->fd()), sink);
  ASSERT_TRUE(drain.has_value());
  ASSERT_FALSE(reader->Close());
  std::thread finisher([&] { EXPECT_EQ((*drain)->Finish().Message(), "sink full"); });
  const Error err = writer->Write(std::string(1 << 20, 'x'));
  finisher.join();
  const auto* sys = As<SyscallError>(err);
  ASSERT_NE(sys, nullptr) << err.Message();
  EXPECT_EQ(sys->errnum(), EPIPE);
}

}  // namespace
}  // namespace ostrel
