/*
 * Picks the largest decimal unit that the count strictly exceeds, trying TB first: 1500000 fails
 * against TB and GB, then prints as 1.50 MB.
 */
#include "cmd/ostrel-debug/human_bytes.h"

#include <utility>

#include "internal/base/format.h"

namespace ostrel::debugtool {

std::string humanBytes(int64_t n) {
  static constexpr std::pair<int64_t, const char*> kUnits[] = {
      {1000000000000, "TB"}, {1000000000, "GB"}, {1000000, "MB"}, {1000, "KB"}};
  for (const auto& [size, label] : kUnits) {
    if (n > size) {
      const float v = static_cast<float>(n) / static_cast<float>(size);
      return Sprintf("%.2f %s", static_cast<double>(v), label);
    }
  }
  // Reached by counts up to 1000 and by all negative ones.
  return Sprintf("%d bytes", n);
}

}  // namespace ostrel::debugtool
