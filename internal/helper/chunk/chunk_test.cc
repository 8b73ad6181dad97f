/*
 * Checks where Chunker cuts a stream and what it does when a send fails. Items are built to an
 * exact encoded size and a recording sender keeps the sizes of each response, so expected results
 * can be written as plain lists of numbers.
 */
#include "internal/helper/chunk/chunk.h"

#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include <vector>

namespace ostrel::chunk {
namespace {

using google::protobuf::BytesValue;

// An item whose wire encoding is exactly `size` bytes (one byte of tag, the
// length, the payload); size 0 is the empty message.
BytesValue Item(size_t size) {
  BytesValue item;
  if (size == 0) return item;
  // The length prefix grows with the payload, so longer prefixes are tried until the total fits.
  // For 1,000,000 the guesses of one and two bytes overshoot, and three gives 1 + 3 + 999,996. The
  // loop ends only on an exact match, so pass a size this message can have; no payload encodes to
  // 130 bytes, for instance.
  for (size_t len_bytes = 1;; ++len_bytes) {
    const size_t payload = size - 1 - len_bytes;
    item.set_value(std::string(payload, 'x'));
    if (item.ByteSizeLong() == size) return item;
  }
}

// Records each sent response as the encoded sizes of its items.
class RecordingSender final : public Sender {
 public:
  void Append(const google::protobuf::Message& item) override { pending_.push_back(item.ByteSizeLong()); }
  void Reset() override { pending_.clear(); }
  Error Send() override {
    // A failed send records nothing and leaves the pending sizes in place until the next Reset.
    if (fail_) return NewError("stream closed");
    sent.push_back(pending_);
    return Error();
  }

  std::vector<std::vector<size_t>> sent;
  bool fail_ = false;

 private:
  std::vector<size_t> pending_;
};

using Responses = std::vector<std::vector<size_t>>;

Responses Chunk(const std::vector<size_t>& sizes) {
  RecordingSender sender;
  Chunker chunker = New(sender);
  for (size_t size : sizes) EXPECT_FALSE(chunker.Send(Item(size)));
  // The tail goes out here; with no items there is no send and the result is empty.
  EXPECT_FALSE(chunker.Flush());
  return sender.sent;
}

TEST(ChunkerTest, CutsBeforeTheItemsReachOneMebibyte) {
  // The first two rows straddle the limit: 1,000,000 + 48,575 is 1,048,575 and stays together,
  // while one byte more reaches 1,048,576 and is cut. An oversized first item triggers a send
  // before anything was appended, hence the empty response ahead of it.
  const struct {
    const char* name;
    std::vector<size_t> sizes;
    Responses want;
  } cases[] = {
      {"just under the limit", {1'000'000, 48'575}, {{1'000'000, 48'575}}},
      {"at the limit", {1'000'000, 48'576}, {{1'000'000}, {48'576}}},
      {"over the limit", {1'000'000, 48'577}, {{1'000'000}, {48'577}}},
      {"three items of 600,000 bytes", {600'000, 600'000, 600'000}, {{600'000}, {600'000}, {600'000}}},
      {"a first item over the limit follows an empty response", {2'000'000}, {{}, {2'000'000}}},
      {"an item over the limit travels alone", {10, 2'000'000, 10}, {{10}, {2'000'000}, {10}}},
      {"many small items", std::vector<size_t>(5, 100), {std::vector<size_t>(5, 100)}},
      {"items that encode to nothing are still sent", {0, 0, 0}, {{0, 0, 0}}},
      {"nothing", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Chunk(c.sizes), c.want) << c.name;
}

TEST(ChunkerTest, SendErrorIsReturnedAndTheItemNotAppended) {
  RecordingSender sender;
  Chunker chunker(sender);
  ASSERT_FALSE(chunker.Send(Item(1'000'000)));
  sender.fail_ = true;
  // 1,000,000 + 100,000 passes the limit, so this call has to send the first item and meets the
  // failure.
  const Error err = chunker.Send(Item(100'000));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "stream closed");
  // Sending works again, so a Flush that still saw a pending item would add an entry to sent.
  sender.fail_ = false;
  EXPECT_FALSE(chunker.Flush());
  EXPECT_TRUE(sender.sent.empty()) << "nothing is pending after the failed send";
}

}  // namespace
}  // namespace ostrel::chunk
