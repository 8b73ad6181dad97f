// Patch output (`git diff-pairs -p`, `git diff -p`) through the patch
// parser for raw entries cut from the front of the input:
//   byte 0     bit 0: SHA-256 (else SHA-1)
//   2 bytes    the patch limit (minus 10, so that negative limits occur)
//   byte 3     the number of entries (at most 15)
//   per entry  status byte, source path NUL, destination path NUL
//   the rest   the patches
// Checks: a kept patch is within the limit; a too-large one is empty;
// PatchSize is at least the kept patch's length; at most one diff per
// entry and two per type change.
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "internal/base/io.h"
#include "internal/ostrel/diff/patch_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ostrel::fuzz::Input in(data, size);
  const auto& hash = in.Byte() & 1 ? ostrel::git::ObjectHashSHA256 : ostrel::git::ObjectHashSHA1;
  const int32_t limit = static_cast<int32_t>(in.Integer(2)) - 10;
  const int entries = in.Byte() % 16;
  std::vector<ostrel::diff::Raw> raw;
  size_t most = 0;
  for (int i = 0; i < entries; ++i) {
    ostrel::diff::Raw r;
    r.Status = "AMDTRCUX"[in.Byte() % 8];
    r.SrcPath = in.Piece();
    r.DstPath = in.Piece();
    r.SrcOID = hash.ZeroOID.String();
    r.DstOID = hash.EmptyTreeOID.String();
    most += r.Status == 'T' ? 2 : 1;
    raw.push_back(std::move(r));
  }
  ostrel::StringReader src{std::string(in.Rest())};
  auto parser = ostrel::diff::NewPatchParser(src, std::move(raw), limit, hash);
  size_t diffs = 0;
  while (parser.Parse()) {
    const ostrel::diff::Diff& d = parser.Diff();
    FUZZ_CHECK(++diffs <= most, "more diffs than entries");
    FUZZ_CHECK(d.PatchSize >= static_cast<int64_t>(d.Patch.size()), d.Patch);
    if (d.TooLarge) FUZZ_CHECK(d.Patch.empty(), d.Patch);
    if (limit != 0) FUZZ_CHECK(d.Patch.empty() || static_cast<int64_t>(d.Patch.size()) <= limit, d.Patch);
  }
  FUZZ_CHECK(!parser.Parse(), "a parse after the end");
  return 0;
}
