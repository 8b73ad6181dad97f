/*
 * Computes weighted MinHash signatures by consistent sampling. The constructor fills three random
 * tables from one seeded generator; for each sample Hash picks the weighted dimension with the
 * smallest score and packs it with its quantised log weight. Signatures can be compared only
 * between hashers of the same dim, sampleSize and seed.
 */
#include "internal/oxlune/wmh/wmh.h"

#include <bit>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "internal/base/format.h"

namespace ostrel::wmh {

float fastlog(float x) {
  // Read as an integer, a float's bits times 2^-23 are roughly its base-2 logarithm plus 127; the
  // mantissa, moved into [0.5, 1), corrects the rest. For 1, y is 127 and m is 0.5.
  const uint32_t b = std::bit_cast<uint32_t>(x);
  const float m = std::bit_cast<float>((b & 0x7FFFFFu) | 0x3F000000u);
  const float y = static_cast<float>(b) * 1.1920928955078125e-7f;  // 2^-23
  return 0.6931472f * (y - 124.22552f - 1.4980303f * m - 1.72588f / (0.35208872f + m));
}

namespace {
constexpr unsigned __int128 kMultiplier =
    (static_cast<unsigned __int128>(0x2360ED051FC65DA4ull) << 64) | 0x4385DF649FCCF645ull;
constexpr unsigned __int128 kIncrement =
    (static_cast<unsigned __int128>(0x5851F42D4C957F2Dull) << 64) | 0x14057B7EF767814Full;
}  // namespace

PCG::PCG(uint64_t seed) : state_((static_cast<unsigned __int128>(seed) << 64) | seed) {}

uint64_t PCG::Next() {
  state_ = state_ * kMultiplier + kIncrement;
  const uint64_t hi = static_cast<uint64_t>(state_ >> 64);
  const uint64_t lo = static_cast<uint64_t>(state_);
  // The top six bits give a rotation of 0 to 63.
  return std::rotr(hi ^ lo, static_cast<int>(hi >> 58));
}

// Keeps 53 bits, which a double holds exactly, so the result stays below 1.
double PCG::Uniform() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }

double PCG::Gamma2() {
  // 1 - u lies in (0, 1], so neither logarithm is infinite.
  return -std::log(1.0 - Uniform()) - std::log(1.0 - Uniform());
}

WeightedMinHasher::WeightedMinHasher(int dim, int sampleSize, uint64_t seed)
    : dim_(dim), sampleSize_(sampleSize) {
  const size_t n = static_cast<size_t>(dim) * static_cast<size_t>(sampleSize);
  PCG rng(seed);
  rs_.resize(n);
  lnCs_.resize(n);
  betas_.resize(n);
  // All three loops draw from one generator, so merging or reordering them would change the tables
  // and every signature.
  for (size_t i = 0; i < n; ++i) rs_[i] = static_cast<float>(rng.Gamma2());
  for (size_t i = 0; i < n; ++i) lnCs_[i] = fastlog(static_cast<float>(rng.Gamma2()));
  for (size_t i = 0; i < n; ++i) betas_[i] = static_cast<uint16_t>(rng.Uniform() * 65535.0);
}

std::vector<uint64_t> WeightedMinHasher::Hash(std::span<const float> values, std::span<const int> indices) const {
  if (values.size() != indices.size()) {
    throw std::logic_error(Sprintf("len(values)=%d is not equal to len(indices)=%d", values.size(), indices.size()));
  }
  // Checked up front, since the indices address the tables directly.
  for (size_t j = 0; j < values.size(); ++j) {
    if (values[j] < 0) throw std::logic_error(Sprintf("negative value in the vector: %f @ %d", values[j], j));
    if (indices[j] < 0 || indices[j] >= dim_) {
      throw std::logic_error(Sprintf("index is out of range: %d @ %d", indices[j], j));
    }
  }
  std::vector<uint64_t> signature(sampleSize_, 0);
  if (values.empty()) return signature;
  std::vector<float> logs(values.size());
  for (size_t j = 0; j < values.size(); ++j) logs[j] = fastlog(values[j]);
  for (int s = 0; s < sampleSize_; ++s) {
    const size_t row = static_cast<size_t>(s) * dim_;
    float best = std::numeric_limits<float>::max();
    int k = 0;
    float tBest = 0;
    for (size_t j = 0; j < values.size(); ++j) {
      const int i = indices[j];
      const float r = rs_[row + i];
      const float beta = static_cast<float>(betas_[row + i]) / 65535.0f;
      // With log weight 1, r 0.4 and beta 0.25, t is floor(2.75) = 2 and lnY is 0.7; nearby
      // weights share a t.
      const float t = static_cast<float>(std::floor(static_cast<double>(logs[j] / r + beta)));
      const float lnY = (t - beta) * r;
      const float lnA = lnCs_[row + i] - lnY - r;
      // On a tie the earlier entry wins.
      if (lnA < best) {
        best = lnA;
        k = i;
        tBest = t;
      }
    }
    // t is negative for small weights, hence the signed step: -1 with dimension 5 gives
    // 0xFFFFFFFF00000005.
    signature[s] = (static_cast<uint64_t>(static_cast<int64_t>(tBest)) << 32) | static_cast<uint32_t>(k);
  }
  return signature;
}

}  // namespace ostrel::wmh
