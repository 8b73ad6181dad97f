// The cleanup service's readers of outside text: the object map a client
// streams, and the listing of internal references Git prints. The first
// byte picks the object hash. Every entry the map reader yields holds two
// different valid IDs on lines numbered in increasing order, and it stops
// only at the end or with a line error (a string never fails to read); a
// listed reference that parses has a name without white space and valid
// IDs.
#include <string>
#include <string_view>

#include "fuzz/fuzz.h"
#include "internal/base/io.h"
#include "internal/git/object_id.h"
#include "internal/ostrel/service/cleanup/objectmap.h"

namespace cleanup = ostrel::service::cleanup;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ostrel::fuzz::Input in(data, size);
  const ostrel::git::ObjectHash& hash = in.Bool() ? ostrel::git::ObjectHashSHA256 : ostrel::git::ObjectHashSHA1;
  const std::string text(in.Rest());

  ostrel::StringReader r(text);
  cleanup::ObjectMapReader objectMap(r, hash);
  int64_t last = -1;
  while (objectMap.Next()) {
    FUZZ_CHECK(objectMap.Line() > last, text);
    last = objectMap.Line();
    FUZZ_CHECK(!hash.ValidateHex(objectMap.OldOID()) && !hash.ValidateHex(objectMap.NewOID()), text);
    FUZZ_CHECK(objectMap.OldOID() != objectMap.NewOID(), text);
  }
  FUZZ_CHECK(!objectMap.Err() || ostrel::Is(objectMap.Err(), cleanup::errInvalidObjectMap), objectMap.Err().Message());

  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line = std::string_view(text).substr(start, end - start);
    if (ostrel::Result<cleanup::ListedReference> ref = cleanup::ParseListedReference(line, hash)) {
      FUZZ_CHECK(!ref->name.empty() && ref->name.find_first_of(" \t\n\v\f\r") == std::string_view::npos, line);
      FUZZ_CHECK(!ref->oids.empty(), line);
      for (std::string_view oid : ref->oids) FUZZ_CHECK(!hash.ValidateHex(oid), line);
    }
    start = end + 1;
  }
  return 0;
}
