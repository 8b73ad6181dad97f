// `git diff --raw --patch` output through the diff parser, with limits and
// the object format cut from the front of the input:
//   byte 0     bit 0: SHA-256 (else SHA-1)
//   byte 1     bits: EnforceLimits, CollapseDiffs, CollectAllPaths,
//              PatchLimitsOnly, an extension limit follows
//   14 bytes   MaxFiles, MaxLines, MaxBytes, SafeMaxFiles, SafeMaxLines,
//              SafeMaxBytes, MaxPatchBytes (two bytes each)
//   [key NUL, 2 bytes]  one MaxPatchBytesForFileExtension entry
//   the rest   Git's output
// Checks: no kept patch reaches its limit under EnforceLimits; collapsed,
// too-large and collect-all-paths files carry no patch; PatchSize is at
// least the kept patch's length; the parse ends.
#include <string>

#include "fuzz/fuzz.h"
#include "internal/base/io.h"
#include "internal/ostrel/diff/diff.h"

namespace {

int64_t limitFor(const ostrel::diff::Limits& limits, std::string_view to_path) {
  if (limits.MaxPatchBytesForFileExtension.empty()) return limits.MaxPatchBytes;
  std::string_view base = to_path.substr(to_path.rfind('/') == std::string_view::npos ? 0 : to_path.rfind('/') + 1);
  std::string_view key = base.rfind('.') == std::string_view::npos ? base : base.substr(base.rfind('.'));
  auto it = limits.MaxPatchBytesForFileExtension.find(std::string(key));
  return it == limits.MaxPatchBytesForFileExtension.end() ? limits.MaxPatchBytes : it->second;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ostrel::fuzz::Input in(data, size);
  const auto& hash = in.Byte() & 1 ? ostrel::git::ObjectHashSHA256 : ostrel::git::ObjectHashSHA1;
  const uint8_t flags = in.Byte();
  ostrel::diff::Limits limits;
  limits.EnforceLimits = flags & 1;
  limits.CollapseDiffs = flags & 2;
  limits.CollectAllPaths = flags & 4;
  limits.PatchLimitsOnly = flags & 8;
  for (int* field : {&limits.MaxFiles, &limits.MaxLines, &limits.MaxBytes, &limits.SafeMaxFiles, &limits.SafeMaxLines,
                     &limits.SafeMaxBytes, &limits.MaxPatchBytes}) {
    *field = static_cast<int>(in.Integer(2));
  }
  if (flags & 16) {
    std::string key(in.Piece());
    limits.MaxPatchBytesForFileExtension[key] = static_cast<int>(in.Integer(2)) - 100;
  }
  const ostrel::diff::Limits bounded = ostrel::diff::enforceUpperBound(limits);
  const std::string_view output = in.Rest();

  ostrel::StringReader src{std::string(output)};
  auto parser = ostrel::diff::NewDiffParser(hash, src, limits);
  size_t files = 0;
  while (parser.Parse()) {
    const ostrel::diff::Diff& d = parser.Diff();
    FUZZ_CHECK(++files <= output.size(), "more files than bytes");
    FUZZ_CHECK(d.PatchSize >= static_cast<int64_t>(d.Patch.size()), d.Patch);
    if (d.Collapsed || d.TooLarge || d.CollectAllPaths) FUZZ_CHECK(d.Patch.empty(), d.Patch);
    if (bounded.EnforceLimits && !d.Patch.empty()) {
      FUZZ_CHECK(static_cast<int64_t>(d.Patch.size()) < limitFor(bounded, d.ToPath), d.ToPath);
    }
  }
  FUZZ_CHECK(!parser.Parse(), "a parse after the end");
  return 0;
}
