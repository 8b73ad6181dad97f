// References and revisions from clients: whatever validation accepts can
// never reach Git as an option, split a line protocol or name something
// outside "refs/".
#include "fuzz/fuzz.h"
#include "internal/git/reference.h"

namespace git = ostrel::git;

// Byte 0 supplies the option bits and the remainder is the text, which goes through both
// validators independently.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ostrel::fuzz::Input in(data, size);
  const uint8_t option_bits = in.Byte();
  const std::string_view text = in.Rest();

  if (!git::ValidateReference(text)) {
    // The size test demands something after the prefix, so a bare "refs/", five bytes long, must
    // have been refused.
    FUZZ_CHECK(text.starts_with("refs/") && text.size() > 5, text);
    // The explicit length 5 keeps the NUL in the searched set; built from the literal alone, the
    // view would stop before it.
    FUZZ_CHECK(text.find_first_of(std::string_view(" \t\n\r\0", 5)) == std::string_view::npos, text);
    FUZZ_CHECK(text.find("..") == std::string_view::npos && text.find("//") == std::string_view::npos, text);
    FUZZ_CHECK(!text.ends_with('/') && !text.ends_with('.') && !text.ends_with(".lock"), text);
  }

  std::vector<git::RevisionValidationOption> opts;
  if (option_bits & 1) opts.push_back(git::AllowEmptyRevision());
  if (option_bits & 2) opts.push_back(git::AllowPathScopedRevision());
  if (option_bits & 4) opts.push_back(git::AllowPseudoRevision());
  ostrel::Error err;
  // A braced list has its length fixed in the source, hence one case per count. With option_bits
  // 5, the empty and pseudo options are pushed and case 2 passes both.
  switch (opts.size()) {
    case 0:
      err = git::ValidateRevision(text);
      break;
    case 1:
      err = git::ValidateRevision(text, {opts[0]});
      break;
    case 2:
      err = git::ValidateRevision(text, {opts[0], opts[1]});
      break;
    default:
      err = git::ValidateRevision(text, {opts[0], opts[1], opts[2]});
  }
  if (!err) {
    FUZZ_CHECK(text.find('\0') == std::string_view::npos && text.find('\n') == std::string_view::npos, text);
    // Bit 4 lifts the ban on a leading dash, and bit 1 the ban on empty text.
    FUZZ_CHECK(!text.starts_with('-') || (option_bits & 4), text);
    FUZZ_CHECK(!text.empty() || (option_bits & 1), text);
  }
  return 0;
}
