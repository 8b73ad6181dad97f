/*
 * Compares JSON text with exact expected strings: escapes, the notation of numbers and other
 * scalars, and the line breaks of the indented form. Each case goes through Marshal or
 * MarshalIndent, so the append functions are covered through them.
 */
#include "internal/base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace ostrel::json {
namespace {

// The NUL case passes an explicit length, since a plain literal would end at the zero byte. The
// 0x7f byte is expected unescaped, as only bytes below 0x20 count as control characters.
TEST(JSONTest, Strings) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"tab\tnl\ncr\rbs\bff\f\x01\x1f\x7f", R"("tab\tnl\ncr\rbs\bff\f\u0001\u001f)" "\x7f\""},
      {"back\\slash", R"("back\\slash")"},
      {"caf\xc3\xa9 \xe2\x80\xa8 \xe2\x80\xa9", "\"caf\xc3\xa9 \\u2028 \\u2029\""},
      {"bad\xff\xfe utf8", R"("bad\ufffd\ufffd utf8")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Marshal(Value(in)), want);
}

// The float cases sit on both sides of the two limits where the exponent starts. The unsigned case
// is the largest 64-bit value, which a signed conversion would turn into -1.
TEST(JSONTest, Values) {
  const std::pair<Value, std::string> cases[] = {
      {Value(), "null"},
      {Value(true), "true"},
      {Value(-42), "-42"},
      {Value(uint64_t{18446744073709551615u}), "18446744073709551615"},
      {Value(0.1), "0.1"},
      {Value(1e20), "100000000000000000000"},
      {Value(1e21), "1e+21"},
      {Value(1e-7), "1e-7"},
      {Value(0.000001), "0.000001"},
      {Value(std::nan("")), R"("NaN")"},
      {Value(-std::numeric_limits<double>::infinity()), R"("-Inf")"},
      {Value(NewError("boom")), R"("boom")"},
      {Value(Value::List{1, "a", Value::List{}}), R"([1,"a",[]])"},
      {Value(Value::Record{{"z", 1}, {"a", Value::Record{}}}), R"({"z":1,"a":{}})"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Marshal(in), want);
}

TEST(JSONTest, Indented) {
  const Value v(Value::Record{{"a", Value::List{1, Value::Record{{"b", "<"}}}}, {"e", Value::List{}}, {"f", 2}});
  EXPECT_EQ(MarshalIndent(v, "", "  "), R"({
  "a": [
    1,
    {
      "b": "\u003c"
    }
  ],
  "e": [],
  "f": 2
})");
  EXPECT_EQ(MarshalIndent(Value::List{1, 2}, "> ", "\t"), "[\n> \t1,\n> \t2\n> ]");
  EXPECT_EQ(MarshalIndent(Value::Record{}, "", "  "), "{}");
  EXPECT_EQ(MarshalIndent(Value::Record{{"a", 1}}, "", ""), R"({"a":1})");
}

}  // namespace
}  // namespace ostrel::json
