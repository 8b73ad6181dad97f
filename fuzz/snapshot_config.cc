// A repository's "config" as the snapshot reduces it: the result is empty or
// ends in a newline, its lines are lines of the input in the same order,
// and reducing it again keeps it (one more blank line at most, where the
// input ended inside the extensions section).
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz.h"
#include "internal/git/localrepo/repo.h"

namespace {

// The lines of s, split at newlines; the piece after the last newline too.
std::vector<std::string_view> lines(std::string_view s) {
  std::vector<std::string_view> out;
  while (true) {
    const size_t newline = s.find('\n');
    out.push_back(s.substr(0, newline));
    if (newline == std::string_view::npos) return out;
    s.remove_prefix(newline + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto out = ostrel::localrepo::filterGitConfig(in);
  FUZZ_CHECK(out.has_value(), "the filter failed");
  if (out->empty()) return 0;
  FUZZ_CHECK(out->back() == '\n', *out);

  std::vector<std::string_view> kept = lines(std::string_view(*out).substr(0, out->size() - 1));
  const std::vector<std::string_view> all = lines(in);
  size_t next = 0;
  for (const std::string_view line : kept) {
    while (next < all.size() && all[next] != line) ++next;
    FUZZ_CHECK(next < all.size(), std::string(line));
    ++next;
  }

  auto again = ostrel::localrepo::filterGitConfig(*out);
  FUZZ_CHECK(again.has_value(), "the filter failed");
  FUZZ_CHECK(*again == *out || *again == *out + "\n", *again);
  return 0;
}
