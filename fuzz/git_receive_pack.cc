// The start of a push as a client sends it to receive-pack (command list,
// push certificate, pack header), read by the push statistics: they never
// count more commands than packets, and the kinds add up.
#include "fuzz/fuzz.h"
#include "internal/base/io.h"
#include "internal/git/stats/receive_pack.h"

namespace stats = ostrel::stats;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  // What a push's capture keeps is what gets parsed.
  stats::PrefixCapture capture;
  FUZZ_CHECK(!capture.Write(body), "a capture refused a write");
  FUZZ_CHECK(capture.Bytes() == body.substr(0, stats::PrefixCapture::kLimit), "the capture is no prefix");

  stats::ReceivePack rp;
  ostrel::StringReader r{std::string(capture.Bytes())};
  const ostrel::Error err = rp.Parse(r);
  FUZZ_CHECK(rp.Commands == rp.Creates + rp.Deletes + rp.Updates, "kinds do not add up");
  FUZZ_CHECK(rp.Commands <= rp.Packets, "more commands than packets");
  FUZZ_CHECK(rp.Packets >= 0 && static_cast<size_t>(rp.Packets) * 4 <= size, "more packets than headers");
  if (rp.Objects != 0) FUZZ_CHECK(!err && body.find("PACK") != std::string_view::npos, "objects without a header");
  return 0;
}
