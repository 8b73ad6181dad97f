/*
 * Checks the weighted min-hash code from the bottom up: the approximate logarithm, the signature
 * made from paired value and index lists, and the random draws. One hasher serves several Hash
 * calls, so the comparisons also rely on a call leaving later results unchanged.
 */
#include "internal/oxlune/wmh/wmh.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace ostrel::wmh {
namespace {

TEST(WmhTest, Fastlog) {
  struct testCase {
    float x, want;
  };
  // The wanted numbers are those of the approximation: at 1 it gives about -1.65e-6 instead of 0,
  // and at 0 a finite -88.03 instead of minus infinity.
  for (const auto& c : {testCase{2, 0.6931455f}, testCase{10, 2.3025410f}, testCase{1, -1.65e-6f},
                        testCase{0, -88.029694f}}) {
    EXPECT_NEAR(fastlog(c.x), c.want, 2e-6f) << c.x;
  }
}

TEST(WmhTest, Hash) {
  WeightedMinHasher h(50, 154, 7);
  EXPECT_EQ(h.Hash({}, {}), std::vector<uint64_t>(154, 0)) << "an empty vector";
  const std::vector<float> values{1, 0.5f, 0};
  const std::vector<int> indices{3, 7, 9};
  const auto sig = h.Hash(values, indices);
  EXPECT_EQ(sig, WeightedMinHasher(50, 154, 7).Hash(values, indices)) << "one seed, one signature";
  for (uint64_t v : sig) {
    // The low 32 bits of an entry hold the index that was picked.
    const uint64_t k = v & 0xFFFFFFFF;
    EXPECT_TRUE(k == 3 || k == 7 || k == 9) << k;
  }
  // Similar vectors agree in most places, different ones in few.
  const auto near = h.Hash(std::vector<float>{1, 0.5f, 0.01f}, indices);
  const auto far = h.Hash(std::vector<float>{1, 1}, std::vector<int>{20, 30});
  int sameNear = 0, sameFar = 0;
  for (int s = 0; s < 154; ++s) {
    sameNear += sig[s] == near[s];
    sameFar += sig[s] == far[s];
  }
  EXPECT_GT(sameNear, 100);
  // The index lists are disjoint, so the low halves cannot match and zero is exact.
  EXPECT_EQ(sameFar, 0);

  EXPECT_THROW(h.Hash(std::vector<float>{1}, std::vector<int>{1, 2}), std::logic_error);
  EXPECT_THROW(h.Hash(std::vector<float>{-1}, std::vector<int>{1}), std::logic_error);
  // The hasher was built for 50 dimensions, so 49 is the last valid index.
  EXPECT_THROW(h.Hash(std::vector<float>{1}, std::vector<int>{50}), std::logic_error);
}

TEST(WmhTest, PCGDrawsAreInRange) {
  PCG rng(7);
  double sum = 0;
  for (int i = 0; i < 10000; ++i) {
    const double u = rng.Uniform();
    ASSERT_GE(u, 0.0);
    ASSERT_LT(u, 1.0);
    const double g = rng.Gamma2();
    ASSERT_GT(g, 0.0);
    sum += g;
  }
  // With variance 2 the mean of 10000 draws has a standard error near 0.014, so 0.1 is a wide
  // margin.
  EXPECT_NEAR(sum / 10000, 2.0, 0.1) << "gamma(2, 1) has mean 2";
}

}  // namespace
}  // namespace ostrel::wmh
