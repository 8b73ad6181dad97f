// The hooks payload that the hook executable reads from its environment:
// decoding never crashes, and what decodes encodes to a form that decodes
// back to the same encoding.
#include "fuzz/fuzz.h"
#include "internal/base/base64.h"
#include "internal/git/gitcmd/hooks_payload.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The JSON text itself, so that the fuzzer works on JSON rather than on
  // base64.
  const std::string_view json(reinterpret_cast<const char*>(data), size);
  const std::string name = ostrel::gitcmd::kHooksPayloadEnvName;
  auto payload = ostrel::gitcmd::HooksPayloadFromEnv({name + "=" + ostrel::base64::Encode(json)});
  if (!payload) return 0;
  FUZZ_CHECK(payload->RequestedHooks != 0, json);

  auto entry = payload->Env();
  FUZZ_CHECK(entry.has_value(), json);
  auto again = ostrel::gitcmd::HooksPayloadFromEnv({*entry});
  FUZZ_CHECK(again.has_value(), again.error().Message());
  auto entry_again = again->Env();
  FUZZ_CHECK(entry_again.has_value() && *entry_again == *entry, *entry);
  return 0;
}
