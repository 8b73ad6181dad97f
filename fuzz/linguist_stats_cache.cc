// The language statistics cache file as read from a repository directory:
// decoding never faults, and a record that decodes encodes to bytes that
// decode to the same record. The first byte chooses whether the rest is
// the file itself or the JSON text inside it (compressed here, so that the
// JSON decoder is reached as often as the zlib reader).
#include <zlib.h>

#include "fuzz/fuzz.h"
#include "internal/ostrel/linguist/cache.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ostrel::fuzz::Input in(data, size);
  const bool raw = in.Bool();
  std::string bytes(in.Rest());
  if (!raw) {
    uLongf n = compressBound(bytes.size());
    std::string out(n, '\0');
    if (compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size(),
                  Z_DEFAULT_COMPRESSION) != Z_OK) {
      return 0;
    }
    out.resize(n);
    bytes = std::move(out);
  }
  auto decoded = ostrel::linguist::decodeLanguageStats(bytes);
  if (!decoded) return 0;
  const ostrel::linguist::languageStats& first = **decoded;
  FUZZ_CHECK(first.Version == ostrel::linguist::kLanguageStatsVersion, first.Version);
  auto encoded = ostrel::linguist::encodeLanguageStats(first);
  FUZZ_CHECK(encoded.has_value(), std::string("encode"));
  auto again = ostrel::linguist::decodeLanguageStats(*encoded);
  FUZZ_CHECK(again.has_value(), again.error().Message());
  FUZZ_CHECK((*again)->CommitID == first.CommitID, first.CommitID);
  FUZZ_CHECK((*again)->Totals == first.Totals, std::string("totals"));
  FUZZ_CHECK((*again)->ByFile == first.ByFile, std::string("by_file"));
  return 0;
}
