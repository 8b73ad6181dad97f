/*
 * Checks the trailer parser on segments that are well formed, lack a key or exceed a limit, and on
 * a list longer than the maximum. Messages are turned into pairs of strings, so that whole results
 * can be compared.
 */
#include "internal/git/trailerparser/trailerparser.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace ostrel::trailerparser {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs parse(std::string_view input) {
  Pairs out;
  for (const CommitTrailer& t : Parse(input)) out.emplace_back(t.key(), t.value());
  return out;
}

TEST(TrailerParserTest, Segments) {
  using namespace std::string_literals;
  // The s suffix keeps the NUL bytes inside the literals, where a plain literal would end at the
  // first one. A digit from 0 to 7 must not directly follow \0, as it would become part of the
  // escape.
  const struct {
    const char* name;
    std::string input;
    Pairs want;
  } cases[] = {
      {"two trailers, values trimmed, key kept as is",
       "Signed-off-by: Alice <a@example.com>\0Helped by :  Bob \t"s,
       {{"Signed-off-by", "Alice <a@example.com>"}, {"Helped by ", "Bob"}}},
      {"segments without a key are skipped", ":no key\0no colon\0\0K: v\0"s, {{"K", "v"}}},
      {"a colon in the value stays", "Link: https://example.com/a:b"s, {{"Link", "https://example.com/a:b"}}},
      {"an oversized value ends the list",
       "A: 1\0B: "s + std::string(513, 'x') + "\0C: 3"s, {{"A", "1"}}},
      {"a key of 128 bytes is accepted, one of 129 ends the list",
       std::string(128, 'k') + ": v\0"s + std::string(129, 'k') + ": w\0D: 4"s, {{std::string(128, 'k'), "v"}}},
      {"empty input", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.input), c.want) << c.name;
}

TEST(TrailerParserTest, AtMost64Trailers) {
  std::string input;
  for (int i = 0; i < 70; ++i) input += "K" + std::to_string(i) + ": v" + '\0';
  const std::vector<CommitTrailer> trailers = Parse(input);
  ASSERT_EQ(trailers.size(), kMaxTrailers);
  // Keys run from K0 to K69, so the 64th and last one kept is K63.
  EXPECT_EQ(trailers.back().key(), "K63");
}

}  // namespace
}  // namespace ostrel::trailerparser
