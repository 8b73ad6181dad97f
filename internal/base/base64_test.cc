#include "internal/base/base64.h"

#include <gtest/gtest.h>

namespace ostrel::base64 {
namespace {

TEST(Base64Test, RoundTrips) {
  for (const std::string s : std::initializer_list<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff\xfe", 3)}) {
    auto back = Decode(Encode(s));
    ASSERT_TRUE(back) << s;
    EXPECT_EQ(*back, s);
  }
  EXPECT_EQ(Encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(Encode("fo"), "Zm8=");
  EXPECT_EQ(Encode("\xfb\xff"), "+/8=");
}

TEST(Base64Test, Errors) {
  const std::pair<std::string, std::string> cases[] = {
      {"Zm8", "illegal base64 data at input byte 0"},      // no padding
      {"Zm9v!", "illegal base64 data at input byte 4"},    // outside the alphabet
      {"Z===", "illegal base64 data at input byte 1"},     // too much padding
      {"Zg=", "illegal base64 data at input byte 3"},      // half the padding
      {"Zg==Zg==", "illegal base64 data at input byte 4"}, // data after the padding
      {"Zm9v-_", "illegal base64 data at input byte 4"},   // the URL alphabet
  };
  for (const auto& [in, want] : cases) {
    auto got = Decode(in);
    ASSERT_FALSE(got) << in;
    EXPECT_EQ(got.error().Message(), want) << in;
  }
  EXPECT_EQ(*Decode("Zm9v\nYmFy"), "foobar");  // line breaks are skipped
}

}  // namespace
}  // namespace ostrel::base64
