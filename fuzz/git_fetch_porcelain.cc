// The scanner of `git fetch --porcelain` output: it never crashes, and every
// status line it accepts renders back to the line it read, with valid IDs
// of the repository's format and a valid reference name.
#include "fuzz/fuzz.h"
#include "internal/base/io.h"
#include "internal/git/gitcmd/fetch_porcelain.h"
#include "internal/git/reference.h"

#include <algorithm>
#include <cstring>

namespace {

class stringReader final : public ostrel::Reader {
 public:
  explicit stringReader(std::string_view text) : text_(text) {}
  ostrel::Result<size_t> Read(std::span<char> buf) override {
    if (text_.empty()) return std::unexpected(ostrel::ErrEOF);
    const size_t n = std::min(buf.size(), text_.size());
    std::memcpy(buf.data(), text_.data(), n);
    text_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view text_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ostrel::fuzz::Input in(data, size);
  const ostrel::git::ObjectHash& hash = in.Bool() ? ostrel::git::ObjectHashSHA256 : ostrel::git::ObjectHashSHA1;
  const std::string_view text = in.Rest();
  stringReader r(text);
  ostrel::gitcmd::FetchPorcelainScanner s(r, hash);

  std::string_view rest = text;
  while (s.Scan()) {
    const size_t end = std::min(rest.find('\n'), rest.size());
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (line.ends_with('\r')) line.remove_suffix(1);

    const auto& status = s.StatusLine();
    const std::string rendered = std::string(1, status.Type.Flag) + " " + status.OldOID.String() + " " +
                                 status.NewOID.String() + " " + status.Reference;
    FUZZ_CHECK(rendered == line, line);
    FUZZ_CHECK(status.Type.Valid(), line);
    FUZZ_CHECK(!hash.ValidateHex(status.OldOID.String()) && !hash.ValidateHex(status.NewOID.String()), line);
    FUZZ_CHECK(!ostrel::git::ValidateReference(status.Reference), line);
  }
  return 0;
}
