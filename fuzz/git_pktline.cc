// Pkt-line streams from clients and Git: reading packet by packet and
// scanning through the fixed buffer agree on every stream, however it
// arrives; what reads re-encodes to the same bytes; side-band data written
// from any packet reads back whole; the watcher of Git's output passes it
// on unchanged and sees the start of a pack once, however it is split.
#include <algorithm>
#include <vector>

#include "fuzz/fuzz.h"
#include "internal/base/io.h"
#include "internal/git/pktline/pktline.h"

namespace pktline = ostrel::pktline;

namespace {

// Hands out its data at most `chunk` bytes per read.
class ChunkedReader final : public ostrel::Reader {
 public:
  ChunkedReader(std::string_view data, size_t chunk) : data_(data), chunk_(chunk) {}
  ostrel::Result<size_t> Read(std::span<char> buf) override {
    if (data_.empty()) return std::unexpected(ostrel::ErrEOF);
    const size_t n = std::min({buf.size(), chunk_, data_.size()});
    std::copy_n(data_.data(), n, buf.data());
    data_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view data_;
  size_t chunk_;
};

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ostrel::fuzz::Input in(data, size);
  const size_t chunk = in.Byte() + 1;
  const std::string_view stream = in.Rest();

  std::vector<std::string> read;
  ostrel::Error read_err;
  {
    ChunkedReader r(stream, chunk);
    for (;;) {
      auto pkt = pktline::Read(r);
      if (!pkt) {
        read_err = pkt.error();
        break;
      }
      read.push_back(std::move(*pkt));
    }
  }

  std::vector<std::string> scanned;
  ostrel::Error scan_err;
  {
    ChunkedReader r(stream, chunk);
    ostrel::Scanner scanner = pktline::NewScanner(r);
    while (scanner.Scan()) scanned.emplace_back(scanner.Bytes());
    scan_err = scanner.Err();
  }

  FUZZ_CHECK(read == scanned, stream);
  // Every whole packet but the special ones has its payload after the
  // header; special packets have none.
  for (const std::string& pkt : read) {
    auto payload = pktline::Payload(pkt);
    const bool special = pkt.size() == 4 && pkt != "0004";
    FUZZ_CHECK(payload.has_value() == !special, pkt);
    if (payload) FUZZ_CHECK(*payload == pktline::Data(pkt), pkt);
  }
  size_t consumed = 0;
  for (const std::string& pkt : read) {
    FUZZ_CHECK(stream.substr(consumed, pkt.size()) == pkt, pkt);
    consumed += pkt.size();
  }
  // Both end cleanly where the stream does; Read alone also takes a data
  // packet's bare header at the very end for the end of the stream.
  const bool bare_header_at_end = stream.size() - consumed == 4;
  FUZZ_CHECK((read_err == ostrel::ErrEOF) == !scan_err || (read_err == ostrel::ErrEOF && bare_header_at_end),
             read_err.Message() + " / " + scan_err.Message());

  for (const std::string& pkt : read) {
    FUZZ_CHECK(pkt.size() >= 4 && pkt.size() <= pktline::MaxPktSize, pkt);
    if (pkt.size() == 4 && Lower(pkt) != "0004") {
      FUZZ_CHECK(pkt.starts_with("000") && pkt[3] >= '0' && pkt[3] <= '3', pkt);
      continue;
    }
    ostrel::StringWriter w;
    auto [n, err] = pktline::WriteString(w, pktline::Data(pkt));
    FUZZ_CHECK(!err && n == pkt.size() - 4, pkt);
    FUZZ_CHECK(w.str() == Lower(pkt.substr(0, 4)) + pkt.substr(4), pkt);

    // The packet's payload as side-band data: its first byte the band.
    const std::string_view payload = pktline::Data(pkt);
    if (payload.empty()) continue;
    const auto band = static_cast<uint8_t>(payload[0]);
    ostrel::StringWriter sideband;
    pktline::SidebandWriter sw(sideband);
    FUZZ_CHECK(!sw.Writer(band).Write(payload.substr(1)), pkt);
    ostrel::StringReader back(sideband.str());
    ostrel::Scanner scanner = pktline::NewScanner(back);
    std::string reassembled;
    while (scanner.Scan()) {
      const std::string_view got = pktline::Data(scanner.Bytes());
      FUZZ_CHECK(got.size() >= 2 && static_cast<uint8_t>(got[0]) == band, pkt);
      reassembled += got.substr(1);
    }
    FUZZ_CHECK(!scanner.Err() && reassembled == payload.substr(1), pkt);
  }

  int whole = 0, pieces = 0;
  ostrel::StringWriter once, split;
  pktline::PackStartWatcher wholeWatcher(once, [&] { ++whole; });
  pktline::PackStartWatcher splitWatcher(split, [&] { ++pieces; });
  FUZZ_CHECK(!wholeWatcher.Write(stream), stream);
  for (size_t i = 0; i < stream.size(); i += chunk) FUZZ_CHECK(!splitWatcher.Write(stream.substr(i, chunk)), stream);
  FUZZ_CHECK(once.str() == stream && split.str() == stream, stream);
  FUZZ_CHECK(whole <= 1 && whole == pieces, stream);
  return 0;
}
