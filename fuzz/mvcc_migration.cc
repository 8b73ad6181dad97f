// What the MVCC migration reads from a repository and from Git: loose
// reference files (as the repository's writers left them) and the dry run's
// report. A loose reference that parses is a symbolic reference or an ID of
// the repository's format, never anything that could split the update-ref
// protocol unnoticed; a result directory has no quote in it.
#include "fuzz/fuzz.h"
#include "internal/git/object_id.h"
#include "internal/ostrel/mvcc/migration/migrator.h"

namespace git = ostrel::git;
namespace migration = ostrel::migration;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ostrel::fuzz::Input in(data, size);
  const git::ObjectHash& hash = in.Bool() ? git::ObjectHashSHA256 : git::ObjectHashSHA1;
  const std::string_view text = in.Rest();

  ostrel::Result<migration::looseReference> ref = migration::parseLooseReference("refs/heads/x", text, hash);
  if (ref) {
    if (ref->symbolic) {
      FUZZ_CHECK(text.find("ref: " + ref->value) != std::string_view::npos, text);
    } else {
      FUZZ_CHECK(!hash.ValidateHex(ref->value), ref->value);
      FUZZ_CHECK(ref->value.size() == hash.EncodedLen(), ref->value);
    }
  } else {
    FUZZ_CHECK(ref.error().Message().starts_with("invalid loose reference \"refs/heads/x\": "), ref.error().Message());
  }

  ostrel::Result<std::string> dir = migration::parseDryRunOutput(text);
  if (dir) {
    FUZZ_CHECK(dir->find('\'') == std::string::npos, *dir);
    FUZZ_CHECK(text.find("the result can be found at '" + *dir + "'") != std::string_view::npos, *dir);
  }
  return 0;
}
