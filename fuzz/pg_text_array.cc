// Text-array column values as the database sends them, decoded by the
// router's PostgreSQL layer: never a fault, and an array the layer encodes
// as a parameter decodes back to the same elements.
#include "fuzz/fuzz.h"
#include "internal/kestrane/datastore/wxsql/wxsql.h"

namespace wxsql = ostrel::kestrane::wxsql;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ostrel::fuzz::Input in(data, size);
  const std::string_view text = in.Rest();
  wxsql::StringArray array;
  if (array.Scan(text)) return 0;
  const std::vector<std::string> elems = array.Slice();
  if (elems.size() != array.Elements().size()) return 0;  // NULL elements do not survive a round trip
  bool has_nul = false;
  for (const std::string& e : elems) has_nul = has_nul || e.find('\0') != std::string::npos;
  auto encoded = wxsql::Arg(elems).Text();
  FUZZ_CHECK(encoded.has_value() != has_nul, std::string(text));
  if (!encoded) return 0;
  wxsql::StringArray again;
  FUZZ_CHECK(!again.Scan(**encoded), **encoded);
  FUZZ_CHECK(again.Slice() == elems, **encoded);
  return 0;
}
