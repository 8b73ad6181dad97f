// Small pieces of Git's output and of blobs: LFS pointers, commit dates and
// tree entry modes. What is accepted is well-formed.
#include "fuzz/fuzz.h"
#include "internal/base/format.h"
#include "internal/git/lfs.h"
#include "internal/git/signature.h"
#include "internal/git/tree_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const ostrel::git::LFSPointer pointer = ostrel::git::IsLFSPointer(text);
  if (pointer.IsPointer) {
    FUZZ_CHECK(pointer.Oid.size() == 64 && pointer.Size >= 0, pointer.Oid);
  } else {
    FUZZ_CHECK(pointer.Oid.empty() && pointer.Size == -1, pointer.Oid);
  }

  const int64_t date = ostrel::git::ParseDateSeconds(text);
  FUZZ_CHECK(date == ostrel::git::fallbackTimeValue || (date >= 0 && date <= (int64_t{1} << 53)), text);

  auto entry = ostrel::git::NewTreeEntry("c", "root", "name", "\x01\x02", text);
  if (entry) {
    // A mode that parses is a run of octal digits, maybe signed, naming
    // that very number.
    const int32_t mode = entry->mode();
    const std::string printed = mode < 0 ? ostrel::Sprintf("-%o", -int64_t{mode}) : ostrel::Sprintf("%o", mode);
    std::string_view digits = text;
    const bool negative = digits.starts_with('-');
    if (digits.starts_with('+') || negative) digits.remove_prefix(1);
    digits.remove_prefix(std::min(digits.find_first_not_of('0'), digits.size() - 1));
    FUZZ_CHECK((negative && mode != 0 ? "-" : "") + std::string(digits) == printed, text);
  } else {
    FUZZ_CHECK(entry.error().Message().starts_with("parse mode: "), text);
  }
  return 0;
}
