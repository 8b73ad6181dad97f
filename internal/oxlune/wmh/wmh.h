// Weighted MinHash: a signature of a sparse vector of non-negative weights
// such that two vectors' signatures agree in a share of positions that
// estimates their weighted Jaccard similarity. The hasher's random tables
// come from a seeded PCG XSL RR 128/64 generator, so one seed gives the same
// tables in every process.
//
// Thread safety: a built WeightedMinHasher is immutable; Hash may run in any
// number of threads at once.
#ifndef OSTREL_INTERNAL_OXLUNE_WMH_WMH_H_
#define OSTREL_INTERNAL_OXLUNE_WMH_WMH_H_

#include <cstdint>
#include <span>
#include <vector>

namespace ostrel::wmh {

// The fast approximation of the natural logarithm that every weight and
// table of the detector uses (fastlog(1) is -1.65e-6, fastlog(0) -88.03).
float fastlog(float x);

// The permuted congruential generator PCG XSL RR 128/64, both state halves
// set to the seed.
class PCG {
 public:
  explicit PCG(uint64_t seed);
  uint64_t Next();
  // Uniform on [0, 1).
  double Uniform();
  // Gamma with shape 2 and rate 1: the sum of two exponential draws.
  double Gamma2();

 private:
  unsigned __int128 state_;
};

class WeightedMinHasher {
 public:
  // Draws the tables: dim x sampleSize gamma draws, their fastlogs from new
  // gamma draws, and uniform offsets.
  WeightedMinHasher(int dim, int sampleSize, uint64_t seed);

  static constexpr int Bitness = 64;
  int dim() const { return dim_; }
  int sampleSize() const { return sampleSize_; }

  // The signature of the sparse vector (values[j] at dimension indices[j]):
  // sampleSize values. Aborts (std::logic_error) for lists of different
  // lengths, a negative weight or an index not below dim.
  std::vector<uint64_t> Hash(std::span<const float> values, std::span<const int> indices) const;

 private:
  int dim_;
  int sampleSize_;
  std::vector<float> rs_;      // [sample * dim + index]
  std::vector<float> lnCs_;
  std::vector<uint16_t> betas_;
};

}  // namespace ostrel::wmh

#endif  // OSTREL_INTERNAL_OXLUNE_WMH_WMH_H_
