// The storage metadata file as found on disk: decoding never crashes, and a
// file as the server writes it reads back its identifier.
#include "fuzz/fuzz.h"
#include "internal/base/json.h"
#include "internal/base/utf8.h"
#include "internal/base/value.h"
#include "internal/ostrel/storage/mdfile/mdfile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)ostrel::mdfile::DecodeMetadata(bytes);
  if (ostrel::utf8::Valid(bytes)) {
    const std::string written =
        ostrel::json::Marshal(ostrel::Value(ostrel::Value::Record{{"ostrel_filesystem_id", bytes}})) + "\n";
    auto md = ostrel::mdfile::DecodeMetadata(written);
    FUZZ_CHECK(md.has_value() && md->OstrelFilesystemID == bytes, written);
  }
  return 0;
}
