// The NUL-separated trailer output of `git show`: any bytes give a bounded
// list of trailers whose keys and values hold no separator and whose
// values carry no surrounding white space.
#include "fuzz/fuzz.h"
#include "internal/base/utf8.h"
#include "internal/git/trailerparser/trailerparser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto trailers = ostrel::trailerparser::Parse(input);
  FUZZ_CHECK(trailers.size() <= ostrel::trailerparser::kMaxTrailers, input);
  for (const ostrel::CommitTrailer& t : trailers) {
    FUZZ_CHECK(!t.key().empty() && t.key().size() <= ostrel::trailerparser::kMaxKeySize, t.key());
    FUZZ_CHECK(t.value().size() <= ostrel::trailerparser::kMaxValueSize, t.value());
    FUZZ_CHECK(t.key().find_first_of(std::string_view(":\0", 2)) == std::string::npos, t.key());
    FUZZ_CHECK(t.value().find('\0') == std::string::npos, t.value());
    FUZZ_CHECK(ostrel::utf8::TrimSpace(t.value()) == t.value(), t.value());
  }
  return 0;
}
