/*
 * Runs each getter over a table of values, setting or unsetting a real environment variable before
 * the call. Each test has a variable name of its own, and the loops reuse it from case to case.
 * The boolean and integer tests also pin the full error text and unset their variable at the end.
 */
#include "internal/helper/env/env.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdlib.h>

namespace ostrel::env {
namespace {

TEST(GetStringTest, Cases) {
  // An empty value gives the fallback, while one of blanks only is trimmed to "".
  const struct {
    const char* value;  // nullptr: unset
    const char* want;
  } cases[] = {
      {nullptr, "fallback"}, {"", "fallback"}, {"   ", ""}, {"\t value \n", "value"}, {"a b", "a b"},
  };
  for (const auto& c : cases) {
    if (c.value == nullptr) {
      unsetenv("OSTREL_ENV_TEST");
    } else {
      // The last argument, 1, overwrites the value left by the case before.
      setenv("OSTREL_ENV_TEST", c.value, 1);
    }
    EXPECT_EQ(GetString("OSTREL_ENV_TEST", "fallback"), c.want) << (c.value ? c.value : "unset");
  }
}

}  // namespace
}  // namespace ostrel::env

namespace ostrel::env {
namespace {

TEST(GetBoolTest, Cases) {
  struct Case {
    const char* value;  // nullptr: unset
    bool fallback;
    std::optional<bool> want;  // nullopt: an error
  };
  // For the values that parse, the fallback is the opposite of the wanted result, so returning the
  // fallback by mistake would show.
  const Case cases[] = {
      {nullptr, true, true}, {"", false, false}, {"1", false, true}, {"True", false, true},
      {"F", true, false},    {"FALSE", true, false}, {"yes", true, std::nullopt}, {"maybe", false, std::nullopt},
  };
  for (const Case& c : cases) {
    if (c.value == nullptr) {
      unsetenv("OSTREL_ENV_BOOL");
    } else {
      setenv("OSTREL_ENV_BOOL", c.value, 1);
    }
    auto got = GetBool("OSTREL_ENV_BOOL", c.fallback);
    // Must be an ASSERT: going on with a mismatch would dereference a result that holds no value.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << (c.value ? c.value : "unset");
    if (c.want) EXPECT_EQ(*got, *c.want);
  }
  setenv("OSTREL_ENV_BOOL", "yes", 1);
  EXPECT_EQ(GetBool("OSTREL_ENV_BOOL", false).error().Message(),
            R"(get bool OSTREL_ENV_BOOL: strconv.ParseBool: parsing "yes": invalid syntax)");
  unsetenv("OSTREL_ENV_BOOL");
}

TEST(GetIntTest, Cases) {
  struct Case {
    const char* value;  // nullptr: unset
    std::optional<int64_t> want;  // nullopt: an error
  };
  // The last two numbers sit on either side of the limit: INT64_MAX parses, one more is out of
  // range. " 1" shows that blanks are not trimmed here, unlike in GetString.
  const Case cases[] = {
      {nullptr, 5},          {"", 5},
      {"-7", -7},            {"+12", 12},
      {"0x10", std::nullopt}, {" 1", std::nullopt},
      {"-", std::nullopt},   {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
  };
  for (const Case& c : cases) {
    if (c.value == nullptr) {
      unsetenv("OSTREL_ENV_INT");
    } else {
      setenv("OSTREL_ENV_INT", c.value, 1);
    }
    // No set value in the table parses to 5, so a 5 can only be the fallback.
    auto got = GetInt("OSTREL_ENV_INT", 5);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << (c.value ? c.value : "unset");
    if (c.want) EXPECT_EQ(*got, *c.want);
  }
  setenv("OSTREL_ENV_INT", "0x10", 1);
  EXPECT_EQ(GetInt("OSTREL_ENV_INT", 0).error().Message(),
            R"(get int OSTREL_ENV_INT: strconv.Atoi: parsing "0x10": invalid syntax)");
  unsetenv("OSTREL_ENV_INT");
}

}  // namespace
}  // namespace ostrel::env
