// A `git diff` through the normaliser of whole-diff patch IDs, read in
// pieces of sizes taken from the input. Checks: the output and the error
// equal those of a simple line-by-line reference, whatever the read sizes;
// a line over 4096 bytes is kept or dropped whole by its first 4096 bytes.
#include <algorithm>
#include <span>
#include <string>
#include <string_view>

#include "fuzz/choppy_reader.h"
#include "fuzz/fuzz.h"
#include "internal/base/io.h"
#include "internal/ostrel/service/diff/server.h"

namespace {

// The rules applied to whole lines; false on an error.
bool reference(std::string_view diff, std::string& out) {
  bool haveOIDs = false, isBinary = false;
  std::string pre, post;
  while (!diff.empty()) {
    const size_t nl = diff.find('\n');
    const std::string_view line = diff.substr(0, nl == std::string_view::npos ? diff.size() : nl + 1);
    diff.remove_prefix(line.size());
    const std::string_view head = line.substr(0, 4096);
    bool keep;
    if (isBinary) {
      keep = head.starts_with("diff ");
      if (keep) isBinary = haveOIDs = false;
    } else if (head.starts_with("diff ")) {
      keep = true;
      haveOIDs = false;
    } else if (head.starts_with("index ")) {
      auto ids = ostrel::service::diff::parseIndexLine(head);
      if (ids.first.empty()) return false;
      std::tie(pre, post) = ids;
      haveOIDs = true;
      keep = false;
    } else if (head.starts_with("GIT binary patch") || head.starts_with("Binary files")) {
      if (!haveOIDs) return false;
      out += pre + post;
      isBinary = true;
      keep = false;
    } else {
      keep = !head.starts_with("@@ -");
    }
    if (keep) out += line;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // The first byte says how many of the following bytes are read sizes.
  const size_t nsizes = in.empty() ? 0 : std::min<size_t>(static_cast<unsigned char>(in[0]) % 16, in.size() - 1);
  const std::string_view sizes = in.substr(in.empty() ? 0 : 1, nsizes);
  const std::string_view diff = in.substr(in.empty() ? 0 : 1 + nsizes);

  ostrel::fuzz::ChoppyReader reader(diff, sizes);
  ostrel::StringWriter out;
  auto [written, err] = ostrel::service::diff::normalizeDiff(out, reader);
  std::string want;
  const bool ok = reference(diff, want);
  FUZZ_CHECK(ok == !err, std::string(diff));
  if (ok) {
    FUZZ_CHECK(out.str() == want, std::string(diff));
    FUZZ_CHECK(written == static_cast<int64_t>(want.size()), std::string(diff));
  }
  return 0;
}
