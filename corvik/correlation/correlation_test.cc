#include "corvik/correlation/correlation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

namespace ostrel::correlation {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

constexpr std::string_view kCrockford = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

uint64_t DecodeTimestamp(const std::string& id) {
  uint64_t v = 0;
  for (char c : id.substr(0, 10)) v = v * 32 + kCrockford.find(c);
  return v;
}

TEST(CorrelationTest, IDsAreIncreasingULIDs) {
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  std::string prev;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = SafeRandomID();
    ASSERT_EQ(id.size(), 26u);
    ASSERT_EQ(id.find_first_not_of(kCrockford), std::string::npos) << id;
    ASSERT_LE(id[0], '7');  // 128 bits in 130: the first character holds three
    ASSERT_GT(id, prev);    // also within one millisecond
    prev = id;
  }
  const uint64_t ts = DecodeTimestamp(prev);
  EXPECT_GE(ts, static_cast<uint64_t>(before));
  EXPECT_LE(ts, static_cast<uint64_t>(before) + 60 * 1000);
}

TEST(CorrelationTest, ReverseBase62) {
  EXPECT_EQ(EncodeReverseBase62(0), "0");
  EXPECT_EQ(EncodeReverseBase62(61), "Z");
  EXPECT_EQ(EncodeReverseBase62(62), "01");
  EXPECT_EQ(EncodeReverseBase62(63), "11");
  EXPECT_EQ(EncodeReverseBase62(3843), "ZZ");
}

TEST(CorrelationTest, Context) {
  EXPECT_EQ(ExtractFromContext(Context()), "");
  EXPECT_EQ(ExtractClientNameFromContext(Context()), "");
  const Context ctx = ContextWithClientName(ContextWithCorrelation(Context(), "any form of id"), "ostrel-hooks");
  EXPECT_EQ(ExtractFromContext(ctx), "any form of id");
  EXPECT_EQ(ExtractFromContextOrGenerate(ctx), "any form of id");
  EXPECT_EQ(ExtractClientNameFromContext(ctx), "ostrel-hooks");
  // Without an ID every call makes a new one.
  EXPECT_NE(ExtractFromContextOrGenerate(Context()), ExtractFromContextOrGenerate(Context()));
}

TEST(CorrelationTest, OutgoingHTTPHeaders) {
  EXPECT_THAT(OutgoingHTTPHeaders(Context(), ""), IsEmpty());
  EXPECT_THAT(OutgoingHTTPHeaders(Context(), "ostrel"), ElementsAre(Pair("X-Wendex-Client-Name", "ostrel")));
  EXPECT_THAT(OutgoingHTTPHeaders(ContextWithCorrelation(Context(), "abc"), ""),
              ElementsAre(Pair("X-Request-ID", "abc")));
}

}  // namespace
}  // namespace ostrel::correlation
