// Upload-pack answers from a smart-HTTP server, however they arrive.
#include <string>

#include "fuzz/http_answer.h"
#include "internal/git/stats/http_parsers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using ostrel::stats::FetchPack;
  ostrel::fuzz::CheckHTTPAnswer<FetchPack>(data, size, [](const FetchPack& a, const FetchPack& b) {
    bool same = a.Packets() == b.Packets() && a.LargestPacketSize() == b.LargestPacketSize() &&
                a.ResponseBody().has_value() == b.ResponseBody().has_value();
    int bandPackets = 0;
    for (const char* band : {"pack", "progress", "error"}) {
      same = same && a.Band(band).packets == b.Band(band).packets && a.Band(band).size == b.Band(band).size;
      bandPackets += a.Band(band).packets;
    }
    // Band packets are among the packets, after the NAK.
    return same && a.LargestPacketSize() <= 65520 && (bandPackets == 0 || bandPackets < a.Packets());
  });
  return 0;
}
