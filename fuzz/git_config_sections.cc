// A repository's "config" less the headers of sections without lines, as
// the stale-data clean-up prunes it: what is kept are lines of the input in
// their order, every dropped line is a bare header, the count is the number
// of lines dropped, and pruning the result drops nothing more. The first
// input byte chooses the other parser: the head of a ".keep" file, judged
// by its first 13 bytes exactly as by the whole content.
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz.h"
#include "internal/git/housekeeping/clean_stale_data.h"

namespace {

// The lines of s, each with its newline; a last piece without one too.
std::vector<std::string_view> lines(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    const size_t newline = s.find('\n');
    const size_t len = newline == std::string_view::npos ? s.size() : newline + 1;
    out.push_back(s.substr(0, len));
    s.remove_prefix(len);
  }
  return out;
}

std::string_view trim(std::string_view s) {
  const std::string_view space = " \t\n\v\f\r";
  const size_t begin = s.find_first_not_of(space);
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(space) - begin + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] == 'k') {
    FUZZ_CHECK(ostrel::housekeeping::IsStalePackLockContent(in.substr(0, 13)) ==
                   ostrel::housekeeping::IsStalePackLockContent(in),
               std::string(in));
    return 0;
  }

  const auto [out, pruned] = ostrel::housekeeping::PruneConfigSectionsText(in);
  const std::vector<std::string_view> all = lines(in);
  const std::vector<std::string_view> kept = lines(out);
  FUZZ_CHECK(kept.size() + pruned == all.size(), out);
  size_t next = 0;
  for (const std::string_view line : kept) {
    while (next < all.size() && all[next] != line) {
      const std::string_view dropped = trim(all[next]);
      FUZZ_CHECK(!dropped.empty() && dropped.front() == '[' && dropped.back() == ']', std::string(all[next]));
      ++next;
    }
    FUZZ_CHECK(next < all.size(), std::string(line));
    ++next;
  }
  FUZZ_CHECK(ostrel::housekeeping::PruneConfigSectionsText(out).second == 0, out);
  return 0;
}
