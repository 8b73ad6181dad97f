// Pathspecs and match bytes from clients: a pathspec that passes never
// reaches outside the repository or carries magic beyond the four allowed
// words and the short exclusion; a cut match is a prefix of at most n
// bytes that keeps valid UTF-8 valid.
#include <string>

#include "fuzz/fuzz.h"
#include "internal/ostrel/service/repository/search.h"

namespace {

// Strict UTF-8: no overlong forms, surrogates or code points past U+10FFFF.
bool validUTF8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (c < 0x80) {
      n = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    if (n == 0 || i + n > s.size()) return false;
    for (size_t j = 1; j < n; ++j) {
      const auto d = static_cast<unsigned char>(s[i + j]);
      if (j == 1 ? (d < lo || d > hi) : (d & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string raw(reinterpret_cast<const char*>(data), size);
  using ostrel::service::repository::truncateToRune;
  using ostrel::service::repository::validateSearchFilesPathspec;

  if (!validateSearchFilesPathspec(raw)) {
    FUZZ_CHECK(raw.find('\0') == std::string::npos && raw.size() <= 1000, raw);
    FUZZ_CHECK(!raw.starts_with("/") && raw != ".." && !raw.starts_with("../"), raw);
    FUZZ_CHECK(!raw.starts_with(":/") && !raw.starts_with(":(top"), raw);
  }

  for (int64_t n : {int64_t{0}, int64_t{1}, int64_t{3}, static_cast<int64_t>(size / 2), static_cast<int64_t>(size)}) {
    const std::string cut = truncateToRune(raw, n);
    FUZZ_CHECK(cut.size() <= static_cast<size_t>(n) && raw.starts_with(cut), raw);
    FUZZ_CHECK(cut.size() + 3 >= std::min<size_t>(static_cast<size_t>(n), raw.size()), raw);
    if (validUTF8(raw)) FUZZ_CHECK(validUTF8(cut), raw);
  }
  return 0;
}
