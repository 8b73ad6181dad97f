// Helpers for fuzz targets: reporting a finding, and taking typed pieces
// from the fuzzer's bytes.
//
// A target's LLVMFuzzerTestOneInput must never fail on input it rejects
// cleanly; it aborts (FUZZ_CHECK) only when a property of the code under
// test breaks, so that libFuzzer records the input and its replay fails.
#ifndef OSTREL_FUZZ_FUZZ_H_
#define OSTREL_FUZZ_FUZZ_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

namespace ostrel::fuzz {

[[noreturn]] inline void Fail(const char* file, int line, const char* cond, std::string_view detail) {
  std::fprintf(stderr, "%s:%d: FUZZ_CHECK(%s) failed: %.*s\n", file, line, cond, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

// The fuzzer's bytes, consumed from the front.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : rest_(reinterpret_cast<const char*>(data), size) {}

  bool empty() const { return rest_.empty(); }
  size_t size() const { return rest_.size(); }

  // The next byte, or 0 when none is left.
  uint8_t Byte() {
    if (rest_.empty()) return 0;
    const auto b = static_cast<uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }
  // A whole number from the next n bytes (little-endian; missing bytes are 0).
  uint64_t Integer(int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v |= static_cast<uint64_t>(Byte()) << (8 * i);
    return v;
  }
  bool Bool() { return Byte() & 1; }
  // Up to the next NUL (consumed, not returned) or the end.
  std::string_view Piece() {
    const size_t end = std::min(rest_.find('\0'), rest_.size());
    std::string_view piece = rest_.substr(0, end);
    rest_.remove_prefix(std::min(end + 1, rest_.size()));
    return piece;
  }
  std::string_view Rest() { return std::exchange(rest_, std::string_view()); }

 private:
  std::string_view rest_;
};

}  // namespace ostrel::fuzz

#define FUZZ_CHECK(cond, detail)                                           \
  do {                                                                     \
    if (!(cond)) ::ostrel::fuzz::Fail(__FILE__, __LINE__, #cond, (detail)); \
  } while (0)

#endif  // OSTREL_FUZZ_FUZZ_H_
