/*
 * Checks the page tokens in both directions: IDs survive encoding and decoding, and handwritten
 * JSON decodes to a given ID or fails with an exact message. The table cases are encoded to base64
 * by the test itself, so they exercise the JSON and number steps, while the last few checks pass
 * raw tokens.
 */
#include "internal/ostrel/service/partition/token.h"

#include <gtest/gtest.h>

#include "internal/base/base64.h"

namespace ostrel::service::partition {
namespace {

Result<uint64_t> decode(const std::string& token) {
  PaginationParameter params;
  params.set_page_token(token);
  return decodePageToken(params);
}

TEST(PageTokenTest, RoundTrip) {
  // Both ends of the range are covered; UINT64_MAX would lose digits if the ID passed through a
  // double.
  for (uint64_t id : {uint64_t{0}, uint64_t{1}, UINT64_MAX}) {
    Result<uint64_t> back = decode(encodePageToken(id));
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, id);
  }
  // Pins the exact encoded text. A round trip alone would still pass if encoder and decoder
  // changed together.
  EXPECT_EQ(encodePageToken(42), base64::Encode(R"({"partition_id":"42"})"));
}

TEST(PageTokenTest, Decode) {
  struct Case {
    std::string json;  // base64-encoded before decoding
    // Holds either the expected ID or the expected error, so one table serves both outcomes.
    Result<uint64_t> want;
  };
  const auto bad = [](const char* text) { return std::unexpected(NewError(text)); };
  const std::vector<Case> cases = {
      {R"({"partition_id":"7"})", 7},
      {R"({"partition_id":"007"})", 7},
      {R"({"partition_id":""})", 0},
      {R"({})", 0},
      {"null", 0},
      {R"({"partition_id":null})", 0},
      {R"({"other":1,"PARTITION_ID":"9"})", 9},
      {R"({"partition_id":"1","partition_id":"2"})", 2},
      {R"({"partition_id":7})", bad("decode page token: partition_id is not a string")},
      {R"(["7"])", bad("decode page token: not a JSON object")},
      {R"("7")", bad("decode page token: not a JSON object")},
      {R"({"partition_id":"7")", bad("decode page token: not a JSON object")},
      {R"({"partition_id":"-1"})", bad(R"(strconv.ParseUint: parsing "-1": invalid syntax)")},
      {R"({"partition_id":"+1"})", bad(R"(strconv.ParseUint: parsing "+1": invalid syntax)")},
      {R"({"partition_id":" 1"})", bad(R"(strconv.ParseUint: parsing " 1": invalid syntax)")},
      {R"({"partition_id":"18446744073709551615"})", UINT64_MAX},
      {R"({"partition_id":"18446744073709551616"})",
       bad(R"(strconv.ParseUint: parsing "18446744073709551616": value out of range)")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Result<uint64_t> got = decode(base64::Encode(c.json));
    // Stops the test on a mismatch, because the branches below read the value or the error of both
    // results and need them to agree.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << (got ? "" : got.error().Message());
    if (got) {
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_EQ(got.error().Message(), c.want.error().Message());
    }
  }
  EXPECT_EQ(*decode(""), 0u);
  ASSERT_FALSE(decode("eyJ9"));  // base64 of "{}" cut short
  // The spaces and the exclamation mark lie outside the base64 alphabet, so this token fails
  // before JSON is parsed.
  ASSERT_FALSE(decode("not base64!"));
}

}  // namespace
}  // namespace ostrel::service::partition
