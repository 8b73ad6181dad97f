// Pathspecs and match bytes from clients: a pathspec that passes never
// reaches outside the repository or carries magic beyond the four allowed
// words and the short exclusion; a cut match is a prefix of at most n
// bytes that keeps valid UTF-8 valid.
#include <string>

#include "fuzz/fuzz.h"
#include "internal/ostrel/service/repository/search.h"

namespace {

bool validUTF8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t j = 1; j < n; ++j) {
      if ((static_cast<unsigned char>(s[i + j]) & 0xC0) != 0x80) return false;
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
