// Backup manifests as a sink holds them (TOML written by any version, or
// by anybody with access to the store): a manifest that decodes encodes to
// a text that decodes to the same backup.
#include <string>

#include "fuzz/fuzz.h"
#include "internal/backup/layout.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  ostrel::Result<ostrel::backup::Backup> b = ostrel::backup::DecodeManifest(text);
  if (!b) return 0;
  const std::string encoded = ostrel::backup::EncodeManifest(*b);
  ostrel::Result<ostrel::backup::Backup> again = ostrel::backup::DecodeManifest(encoded);
  FUZZ_CHECK(again.has_value(), encoded);
  FUZZ_CHECK(again->Empty == b->Empty && again->NonExistent == b->NonExistent, encoded);
  FUZZ_CHECK(again->ObjectFormat == b->ObjectFormat && again->HeadReference == b->HeadReference, encoded);
  FUZZ_CHECK(again->Steps == b->Steps, encoded);
  return 0;
}
