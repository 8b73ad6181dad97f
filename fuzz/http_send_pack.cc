// Receive-pack answers from a smart-HTTP server, however they arrive.
#include "fuzz/http_answer.h"
#include "internal/git/stats/http_parsers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using ostrel::stats::SendPack;
  ostrel::fuzz::CheckHTTPAnswer<SendPack>(data, size, [](const SendPack& a, const SendPack& b) {
    // Neither figure of a band may depend on where the answer was cut; a first byte of 0 feeds it
    // one byte at a time.
    for (const char* band : {"pack", "progress", "error"}) {
      if (a.Band(band).packets != b.Band(band).packets || a.Band(band).size != b.Band(band).size) return false;
    }
    // Two bodies with different values still count as the same.
    return a.ResponseBody().has_value() == b.ResponseBody().has_value();
  });
  return 0;
}
