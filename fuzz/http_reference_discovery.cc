// Reference advertisements from a smart-HTTP server, however they arrive.
#include "fuzz/http_answer.h"
#include "internal/git/stats/http_parsers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using ostrel::stats::ReferenceDiscovery;
  ostrel::fuzz::CheckHTTPAnswer<ReferenceDiscovery>(data, size, [](const ReferenceDiscovery& a,
                                                                   const ReferenceDiscovery& b) {
    // This also runs when both parses end in the same error, so what was recorded before the
    // failure must match too. LastPacket is compared by presence alone; differing values pass.
    return a.Refs == b.Refs && a.Caps == b.Caps && a.Packets == b.Packets && a.PayloadSize == b.PayloadSize &&
           a.LastPacket.has_value() == b.LastPacket.has_value();
  });
  return 0;
}
