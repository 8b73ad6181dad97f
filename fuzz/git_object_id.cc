// Object IDs from outside: validation accepts exactly the lower-case
// hexadecimal IDs of the format's length, and what it accepts decodes to the
// format's digest size and encodes back to itself.
#include "fuzz/fuzz.h"
#include "internal/base/format.h"
#include "internal/git/object_id.h"

using ostrel::git::ObjectHash;
using ostrel::git::ObjectID;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const ObjectHash* hash : {&ostrel::git::ObjectHashSHA1, &ostrel::git::ObjectHashSHA256}) {
    const bool lower_hex =
        text.size() == hash->EncodedLen() && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
    const ostrel::Error err = hash->ValidateHex(text);
    FUZZ_CHECK(!err == lower_hex, text);
    (void)err.Message();
    if (!lower_hex) continue;
    auto bytes = hash->FromHex(text)->Bytes();
    FUZZ_CHECK(bytes.has_value() && bytes->size() == text.size() / 2, text);
    FUZZ_CHECK(ostrel::Sprintf("%x", *bytes) == text, text);
  }
  // Any text decodes or fails cleanly.
  (void)ObjectID(std::string(text)).Bytes();
  return 0;
}
