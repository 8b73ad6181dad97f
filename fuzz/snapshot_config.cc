// A repository's "config" as the snapshot reduces it: the result is empty or
// ends in a newline, its lines are lines of the input in the same order,
// and reducing it again keeps it (one more blank line at most, where the
// input ended inside the extensions section).
//
// The same bytes as Git's listing of a restored repository's configuration
// (`git config --list -z`): the file written from it holds only section
// lines and the allowed keys with values of safe characters, and the
// listing of that file gives the same file again.
#include <cctype>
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

// The listing Git would give of a file SnapshotConfigFromList wrote.
std::string listing(std::string_view file) {
  std::string out, section;
  for (std::string_view line : lines(file)) {
    if (line.empty()) continue;
    if (line.front() == '[') {
      section = std::string(line.substr(1, line.size() - 2));
      continue;
    }
    FUZZ_CHECK(line.front() == '\t', std::string(line));
    const size_t eq = line.find(" = ");
    FUZZ_CHECK(eq != std::string_view::npos, std::string(line));
    out += section + "." + std::string(line.substr(1, eq - 1)) + "\n" + std::string(line.substr(eq + 3));
    out += '\0';
  }
  return out;
}

void checkRebuilt(std::string_view in) {
  auto rebuilt = ostrel::localrepo::SnapshotConfigFromList(in);
  if (!rebuilt) return;
  for (const std::string_view line : lines(*rebuilt)) {
    if (line.empty() || line == "[core]" || line == "[extensions]") continue;
    bool known = false;
    for (const std::string_view key :
         {"\trepositoryformatversion = ", "\tbare = ", "\tobjectformat = ", "\trefstorage = "}) {
      if (!line.starts_with(key)) continue;
      known = true;
      for (const char c : line.substr(key.size())) {
        FUZZ_CHECK(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_', std::string(line));
      }
    }
    FUZZ_CHECK(known, std::string(line));
  }
  auto again = ostrel::localrepo::SnapshotConfigFromList(listing(*rebuilt));
  FUZZ_CHECK(again.has_value() && *again == *rebuilt, *rebuilt);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  checkRebuilt(in);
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
