// Files that end in a SHA-1 of their content: the reader passes on all but
// the last 20 bytes, however it is read, and ends cleanly exactly when they
// are the checksum.
#include <algorithm>
#include <string>

#include "fuzz/fuzz.h"
#include "internal/git/gitio/gitio.h"
#include "internal/git/object_id.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ostrel::fuzz::Input in(data, size);
  const size_t want = in.Byte() + 1;
  const bool seal = in.Bool();
  std::string file(in.Rest());
  if (seal) {
    auto h = ostrel::git::ObjectHashSHA1.Hash();
    h->Write(file);
    file += h->Sum();
  }
  ostrel::StringReader src(file);
  ostrel::gitio::HashfileReader r(src);
  std::string got, buf(want, '\0');
  ostrel::Error end;
  for (;;) {
    auto n = r.Read(std::span<char>(buf.data(), buf.size()));
    if (!n) {
      end = n.error();
      break;
    }
    FUZZ_CHECK(*n > 0 && *n <= want, "read size");
    got.append(buf.data(), *n);
  }
  FUZZ_CHECK(got == file.substr(0, file.size() < 20 ? 0 : file.size() - 20), "passed on");
  if (seal) FUZZ_CHECK(end == ostrel::ErrEOF, end.Message());
  return 0;
}
