// Blob contents that pushers choose, read as Git LFS pointer files: a
// decoded pointer re-encodes, in the format's own order, to a file that
// decodes to the same pointer, and nothing longer than the bound decodes.
#include <string>

#include "fuzz/fuzz.h"
#include "internal/git/lfs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  const ostrel::git::LFSPointer p = ostrel::git::DecodeLFSPointer(content);
  if (!p.IsPointer) {
    FUZZ_CHECK(p.Oid.empty() && p.Size == -1, content);
    return 0;
  }
  FUZZ_CHECK(content.size() <= ostrel::git::kMaxLFSPointerSize, content);
  FUZZ_CHECK(p.Oid.size() == 64 && p.Size >= 0, content);
  const std::string canonical = "version https://git-lfs.github.com/spec/v1\noid sha256:" + p.Oid + "\nsize " +
                                std::to_string(p.Size) + "\n";
  const ostrel::git::LFSPointer again = ostrel::git::DecodeLFSPointer(canonical);
  FUZZ_CHECK(again.IsPointer && again.Oid == p.Oid && again.Size == p.Size, content);
  return 0;
}
