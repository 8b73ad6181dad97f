/*
 * Shortens label values and lets through only a bounded number of distinct tuples, so callers
 * cannot make the set of label values grow without end.
 */
#include "corvik/monitoring/labels.h"

namespace ostrel::monitoring {

namespace {

std::string Cut(std::string_view value, size_t max_length) {
  if (value.size() <= max_length) return std::string(value);
  size_t end = max_length;
  // Never split a UTF-8 sequence: back off over continuation bytes.
  while (end > 0 && (static_cast<unsigned char>(value[end]) & 0xC0) == 0x80) --end;
  return std::string(value.substr(0, end));
}

}  // namespace

std::vector<std::string> LabelLimiter::Limit(const std::vector<std::string_view>& values) {
  std::vector<std::string> tuple;
  tuple.reserve(values.size());
  for (std::string_view v : values) tuple.push_back(Cut(v, max_length_));

  std::lock_guard lock(mu_);
  // Looked up after cutting, so values that differ only past the limit count as one tuple; known
  // tuples still pass once the set is full.
  if (seen_.contains(tuple)) return tuple;
  if (seen_.size() < max_tuples_) {
    seen_.insert(tuple);
    return tuple;
  }
  return std::vector<std::string>(values.size(), kOtherLabelValue);
}

}  // namespace ostrel::monitoring
