// Bundle headers as a fetch reads them before indexing the pack, through a
// small buffer so that lines span reads: any bytes are taken, declined or
// stopped by the limit. What is consumed is always the input's beginning;
// a header taken ends with its empty line, leaves the reader at the byte
// after it, and holds IDs of its format and references without white space.
#include "fuzz/fuzz.h"
#include "internal/base/bufio.h"
#include "internal/base/io.h"
#include "internal/git/localrepo/bundle_header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ostrel::fuzz::Input in(data, size);
  const size_t limit = in.Bool() ? 64 : 1 << 20;
  const std::string input(in.Rest());
  ostrel::StringReader source(input);
  ostrel::BufferedReader r(source, 16);
  std::string raw;
  ostrel::Result<std::optional<ostrel::localrepo::BundleHeader>> header =
      ostrel::localrepo::ReadBundleHeader(r, raw, limit);
  FUZZ_CHECK(header.has_value(), header.error().Message());
  FUZZ_CHECK(input.starts_with(raw), raw);
  if (!*header) return 0;
  FUZZ_CHECK(raw.size() <= limit, std::to_string(raw.size()));
  FUZZ_CHECK(raw.ends_with("\n\n"), raw);
  std::string rest;
  char buf[64];
  for (;;) {
    ostrel::Result<size_t> n = r.Read(buf);
    if (!n) break;
    rest.append(buf, *n);
  }
  FUZZ_CHECK(raw + rest == input, rest);
  for (const ostrel::git::ObjectID& oid : (*header)->Prerequisites) {
    FUZZ_CHECK(!(*header)->Hash.ValidateHex(oid.String()), oid.String());
  }
  for (const ostrel::git::Reference& ref : (*header)->References) {
    FUZZ_CHECK(!(*header)->Hash.ValidateHex(ref.Target), ref.Target);
    const std::string& name = ref.Name.String();
    FUZZ_CHECK(name == "HEAD" || name.starts_with("refs/"), name);
    FUZZ_CHECK(name.find_first_of(" \t\n\r") == std::string::npos, name);
  }
  return 0;
}
