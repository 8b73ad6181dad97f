#include "internal/streamcache/streamcache.h"

#include <gtest/gtest.h>

namespace ostrel::streamcache {
namespace {

TEST(NullCacheTest, RunsEveryGeneratorStraightThrough) {
  NullCache cache;
  StringWriter out;
  int runs = 0;
  const Generator gen = [&](Writer& w) {
    ++runs;
    return w.Write("pack");
  };
  for (int i = 0; i < 2; ++i) {
    auto [result, err] = cache.Fetch(Context(), "same key", out, gen);
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(result.written, 4);
    EXPECT_TRUE(result.created);
  }
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(out.str(), "packpack");
}

TEST(NullCacheTest, CountsWhatGotOutBeforeTheGeneratorFailed) {
  NullCache cache;
  StringWriter out;
  auto [result, err] = cache.Fetch(Context(), "k", out, [](Writer& w) {
    if (Error e = w.Write("abc")) return e;
    return NewError("generator failed");
  });
  EXPECT_EQ(err.Message(), "generator failed");
  EXPECT_EQ(result.written, 3);
  EXPECT_TRUE(result.created);
}

}  // namespace
}  // namespace ostrel::streamcache
