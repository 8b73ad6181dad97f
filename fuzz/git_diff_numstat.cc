// `git diff --numstat -z` output through the numstat parser. Checks: each
// record written back in Git's form reads as the same record.
#include <string>

#include "fuzz/fuzz.h"
#include "internal/base/io.h"
#include "internal/ostrel/diff/numstat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ostrel::StringReader src{std::string(reinterpret_cast<const char*>(data), size)};
  auto parser = ostrel::diff::NewDiffNumStatParser(src);
  for (;;) {
    auto stat = parser.NextNumStat();
    if (!stat) break;
    std::string record = std::to_string(stat->Additions) + "\t" + std::to_string(stat->Deletions) + "\t";
    if (!stat->OldPath.empty() || stat->Path.empty()) {
      record += std::string("\0", 1) + stat->OldPath + std::string("\0", 1) + stat->Path + std::string("\0", 1);
    } else {
      record += stat->Path + std::string("\0", 1);
    }
    FUZZ_CHECK(stat->Path.find('\0') == std::string::npos && stat->OldPath.find('\0') == std::string::npos, record);
    ostrel::StringReader again_src{record};
    auto again = ostrel::diff::NewDiffNumStatParser(again_src).NextNumStat();
    FUZZ_CHECK(again && *again == *stat, record);
  }
  return 0;
}
