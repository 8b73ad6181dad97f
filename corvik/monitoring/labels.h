// Bounds for metric label values that callers choose (a client name sent in
// call metadata, say): without them a caller could grow the registry by one
// series per request.
//
// Thread safety: a LabelLimiter may be used from any number of threads.
#ifndef OSTREL_CORVIK_MONITORING_LABELS_H_
#define OSTREL_CORVIK_MONITORING_LABELS_H_

#include <cstddef>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::monitoring {

// What a value that does not fit becomes.
inline constexpr char kOtherLabelValue[] = "other";

// Limits tuples of caller-chosen label values (one value per label): each
// value is cut to max_length bytes (at a character boundary), and once
// max_tuples distinct tuples have been seen, every value of a tuple not seen
// before becomes "other".
class LabelLimiter {
 public:
  explicit LabelLimiter(size_t max_length = 128, size_t max_tuples = 1000)
      : max_length_(max_length), max_tuples_(max_tuples) {}

  std::vector<std::string> Limit(const std::vector<std::string_view>& values);

 private:
  const size_t max_length_;
  const size_t max_tuples_;
  std::mutex mu_;
  std::set<std::vector<std::string>> seen_;
};

}  // namespace ostrel::monitoring

#endif  // OSTREL_CORVIK_MONITORING_LABELS_H_
