#include "internal/helper/number.h"

#include <gtest/gtest.h>

namespace ostrel::helper {
namespace {

TEST(IsNumberTest, Cases) {
  const std::pair<std::string_view, bool> cases[] = {
      {"", true}, {"0042", true}, {"12a", false}, {"-1", false}, {"1.5", false}, {" 1", false},
      {"\xd9\xa3", false},  // ARABIC-INDIC DIGIT THREE is no ASCII digit
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(IsNumber(in), want) << in;
}

}  // namespace
}  // namespace ostrel::helper
