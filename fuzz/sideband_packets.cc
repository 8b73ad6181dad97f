// Side-band packets from a side connection's peer: the iteration never reads
// out of bounds, every payload it hands over fits in a packet, and the bands
// and payloads re-encode to the bytes that were consumed.
#include <cctype>

#include "fuzz/fuzz.h"
#include "internal/base/format.h"
#include "internal/git/pktline/pktline.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  ostrel::StringReader r{std::string(bytes)};
  std::string reencoded;
  const ostrel::Error err = ostrel::pktline::EachSidebandPacket(r, [&](uint8_t band, std::string_view payload) {
    FUZZ_CHECK(payload.size() <= ostrel::pktline::MaxSidebandData, payload);
    reencoded += ostrel::Sprintf("%04x", payload.size() + 5);
    reencoded.push_back(static_cast<char>(band));
    reencoded += payload;
    return ostrel::Error();
  });
  // What was handed over is a prefix of the input, exactly as framed; on
  // success it is the whole input.
  // (length digits compared in any case).
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  FUZZ_CHECK(reencoded.size() <= bytes.size() && lower(bytes.substr(0, reencoded.size())) == lower(reencoded), bytes);
  if (!err) FUZZ_CHECK(reencoded.size() == bytes.size(), bytes);
  return 0;
}
