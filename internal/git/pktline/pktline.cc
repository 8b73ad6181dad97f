/*
 * Turns byte streams into length-prefixed packets and back. Read and the splitter decode the
 * four-digit header, refuse a length above MaxPktSize before taking the body, and return the
 * header alone for lengths below four; scanners built on the splitter feed EachSidebandPacket and
 * Monitor. WriteString and SidebandWriter assemble a whole packet in memory before its single
 * write. Monitor copies a stream into a pipe while looking for one packet, and the mutex in
 * timerState settles whether a timeout may still cancel. PackStartWatcher keeps its parsing
 * position between writes.
 */
#include "internal/git/pktline/pktline.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>

namespace ostrel::pktline {

namespace {

constexpr size_t kHeaderSize = 4;
constexpr char kHexDigits[] = "0123456789abcdef";

// The value of each byte as a hexadecimal digit; -1 for other bytes.
constexpr std::array<int8_t, 256> kHexValue = [] {
  std::array<int8_t, 256> t{};
  // Without this fill, bytes that are no digits would keep the value 0 and decode like '0'.
  t.fill(-1);
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<int8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<int8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) t[c] = static_cast<int8_t>(c - 'A' + 10);
  return t;
}();

// The header's length; an error for anything but four hexadecimal digits.
Result<size_t> DecodeLength(std::string_view header) {
  // The cast matters: a plain char above 0x7f can be negative and would index before the table.
  // The header must hold at least four bytes.
  const int d0 = kHexValue[static_cast<unsigned char>(header[0])];
  const int d1 = kHexValue[static_cast<unsigned char>(header[1])];
  const int d2 = kHexValue[static_cast<unsigned char>(header[2])];
  const int d3 = kHexValue[static_cast<unsigned char>(header[3])];
  // A single -1 makes the whole OR negative, so one test covers all four digits.
  if ((d0 | d1 | d2 | d3) < 0) {
    return std::unexpected(Errorf("strconv.ParseUint: parsing %q: invalid syntax", header.substr(0, 4)));
  }
  // "00a5" gives 10 << 4 | 5 = 165. Four digits reach 65535, so callers still have to compare with
  // MaxPktSize.
  return static_cast<size_t>(d0 << 12 | d1 << 8 | d2 << 4 | d3);
}

// Fills the digits from the last to the first: 165 leaves '5', then 'a', then two zeros. Bits
// above the lowest 16 are dropped, so callers keep n within MaxPktSize.
void EncodeLength(char* out, size_t n) {
  for (int i = 3; i >= 0; --i) {
    out[i] = kHexDigits[n & 0xf];
    n >>= 4;
  }
}

SplitResult Fail(Error err) {
  SplitResult res;
  res.err = std::move(err);
  return res;
}

SplitResult Token(std::string_view data, size_t n) {
  SplitResult res;
  res.advance = n;
  res.token = data.substr(0, n);
  return res;
}

}  // namespace

Result<std::string> Read(Reader& r) {
  char header[kHeaderSize];
  if (Error err = ReadFull(r, header)) return std::unexpected(err);
  auto length = DecodeLength(std::string_view(header, kHeaderSize));
  if (!length) return std::unexpected(Errorf("pktline: decode length: %w", length.error()));
  if (*length > MaxPktSize) return std::unexpected(Errorf("pktline: invalid length: %d", *length));
  // Must come before the body is read: for lengths 0 to 3 the subtraction of kHeaderSize below
  // would wrap around to a huge size.
  if (*length < kHeaderSize) return std::string(header, kHeaderSize);

  std::string pkt(*length, '\0');
  std::memcpy(pkt.data(), header, kHeaderSize);
  if (Error err = ReadFull(r, std::span<char>(pkt.data() + kHeaderSize, *length - kHeaderSize))) {
    return std::unexpected(err);
  }
  return pkt;
}

// An empty result (no advance, token or error) asks for more data. An oversized length is refused
// from the header alone, since its packet could not fit the scanner's buffer.
SplitResult pktLineSplitter(std::string_view data, bool at_eof) {
  if (data.size() < kHeaderSize) {
    if (at_eof && !data.empty()) {
      return Fail(Errorf("pktLineSplitter: incomplete length prefix on %q", data));
    }
    return {};
  }
  auto length = DecodeLength(data.substr(0, kHeaderSize));
  if (!length) return Fail(Errorf("pktLineSplitter: decode length: %w", length.error()));
  if (*length > MaxPktSize) return Fail(Errorf("pktLineSplitter: invalid length: %d", *length));
  if (*length < kHeaderSize) return Token(data, kHeaderSize);
  // Tested before at_eof, so a complete last packet is still delivered when the stream has ended.
  if (data.size() >= *length) return Token(data, *length);
  if (at_eof) return Fail(ErrUnexpectedEOF);
  return {};
}

Scanner NewScanner(Reader& r) { return Scanner(r, pktLineSplitter, MaxPktSize, MaxPktSize); }

Error EachSidebandPacket(Reader& r, const std::function<Error(uint8_t band, std::string_view payload)>& fn) {
  Scanner scanner = NewScanner(r);
  while (scanner.Scan()) {
    const std::string_view pkt = scanner.Bytes();
    // Guarantees that the band byte read below exists. A packet of five bytes, "0005" and a band,
    // passes and gives fn an empty payload.
    if (pkt.size() == kHeaderSize) return Errorf("invalid sideband packet: %q", pkt);
    if (Error err = fn(static_cast<uint8_t>(pkt[kHeaderSize]), pkt.substr(kHeaderSize + 1))) return err;
  }
  return scanner.Err();
}

std::pair<size_t, Error> WriteString(Writer& w, std::string_view s) {
  // 65516 payload bytes plus 4 make 65520 and pass; 65517 fail.
  if (s.size() + kHeaderSize > MaxPktSize) return {0, Errorf("string too large: %d bytes", s.size())};
  std::string pkt(kHeaderSize + s.size(), '\0');
  EncodeLength(pkt.data(), pkt.size());
  std::memcpy(pkt.data() + kHeaderSize, s.data(), s.size());
  return {s.size(), w.Write(pkt)};
}

Error WriteFlush(Writer& w) { return w.Write("0000"); }

std::string PktFlush() { return "0000"; }
std::string PktDone() { return "0009done\n"; }

bool IsFlush(std::string_view pkt) { return pkt == "0000"; }

std::string_view Data(std::string_view pkt) { return pkt.substr(kHeaderSize); }

Error writerFunc::Write(std::string_view data) {
  auto [n, err] = f_(data);
  // Write can return only an Error, so the count of f_ travels inside it; a failure with nothing
  // written keeps its original error.
  if (err && n > 0) return ShortWriteError(n, err);
  return err;
}

writerFunc SidebandWriter::Writer(uint8_t band) {
  return writerFunc([this, band](std::string_view data) { return writeBand(band, data); });
}

std::pair<size_t, Error> SidebandWriter::writeBand(uint8_t band, std::string_view data) {
  // Held for the whole loop, not per packet: it protects buf_ and also keeps the packets of one
  // call together.
  std::lock_guard lock(m_);
  size_t written = 0;
  while (written < data.size()) {
    // 65525 bytes go out as 65515 and 10, with the headers "fff0" and "000f" once the 5 leading
    // bytes are added.
    const size_t chunk = std::min(data.size() - written, MaxSidebandData);
    std::memcpy(buf_.data() + 5, data.data() + written, chunk);
    EncodeLength(buf_.data(), chunk + 5);
    buf_[4] = static_cast<char>(band);
    if (Error err = w_.Write(std::string_view(buf_.data(), chunk + 5))) return {written, err};
    written += chunk;
  }
  return {written, Error()};
}

std::unique_ptr<SidebandWriter> NewSidebandWriter(Writer& w) { return std::make_unique<SidebandWriter>(w); }

Result<std::tuple<std::shared_ptr<PipeReader>, std::unique_ptr<ReadMonitor>, std::function<void()>>> NewReadMonitor(
    const Context&, Reader& r, const log::Logger& logger) {
  auto pipe = Pipe();
  if (!pipe) return std::unexpected(pipe.error());
  std::shared_ptr<PipeReader> pr = std::move(pipe->first);
  std::shared_ptr<PipeWriter> pw = std::move(pipe->second);
  // The constructor is private and open to this function as a friend, which std::make_unique is
  // not.
  std::unique_ptr<ReadMonitor> monitor(new ReadMonitor(logger, pr, pw, r));
  auto cleanup = [pr, pw] {
    (void)pr->Close();
    (void)pw->Close();
  };
  return std::make_tuple(pr, std::move(monitor), std::function<void()>(cleanup));
}

// The negotiation timer, shared by Monitor, its watcher thread and
// EndNegotiation: armed at most once, stopped once for good.
struct ReadMonitor::timerState {
  std::mutex mu;
  std::shared_ptr<helper::Ticker> ticker;  // set when Monitor arms it
  bool ended = false;                      // the ticker is stopped for good

  // If End came first it found no ticker to stop, so the Reset is skipped here; if it comes later,
  // it stops the stored one. The mutex leaves no order in between.
  void Arm(std::shared_ptr<helper::Ticker> t) {
    std::lock_guard lock(mu);
    ticker = std::move(t);
    if (!ended) ticker->Reset();
  }
  void End() {
    std::lock_guard lock(mu);
    if (ended) return;
    ended = true;
    if (ticker) ticker->Stop();
  }
  bool Ended() {
    std::lock_guard lock(mu);
    return ended;
  }
};

ReadMonitor::ReadMonitor(log::Logger logger, std::shared_ptr<PipeReader> pr, std::shared_ptr<PipeWriter> pw,
                         Reader& underlying)
    : logger_(std::move(logger)),
      pr_(std::move(pr)),
      pw_(std::move(pw)),
      underlying_(underlying),
      timer_(std::make_shared<timerState>()) {}

void ReadMonitor::EndNegotiation() { timer_->End(); }

void ReadMonitor::Monitor(const Context& ctx, std::string_view pkt, std::shared_ptr<helper::Ticker> timeout,
                          std::function<void()> cancel) {
  std::shared_ptr<timerState> timer = timer_;
  timer->Arm(timeout);
  // The detached thread captures copies and not this, so it can go on after the monitor is
  // destroyed.
  std::thread([timer, timeout, ctx, cancel = std::move(cancel)] {
    auto tick = timeout->C().Recv(ctx);
    // A tick may already be waiting when End stops the ticker; the Ended test drops it.
    if (tick && tick->has_value() && !timer->Ended()) cancel();
    timer->End();
  }).detach();

  TeeReader tee(underlying_, *pw_);
  Scanner scanner = NewScanner(tee);
  while (scanner.Scan()) {
    // Tokens include their header, so pkt must too, as in "0009done\n".
    if (scanner.Bytes() == pkt) {
      timer->End();
      break;
    }
  }
  // A stream that ends cleanly without pkt leaves the timer running. After cancellation the
  // watcher is the one that stops it.
  if (Error err = scanner.Err(); err && ctx.Err() != ErrCanceled) {
    logger_.WithError(err).Error("failed scanning stream for specified packet");
    timer->End();
  }

  // Whatever the scanner read ahead has already gone through the tee, so this copy continues at
  // the next unread byte and repeats nothing.
  DiscardWriter discard;
  (void)Copy(discard, tee);
  (void)pw_->Close();
}

Error PackStartWatcher::Write(std::string_view data) {
  // Scanning first means onPackStart has returned before w_ receives the bytes that begin the
  // pack.
  if (!done_) scan(data);
  return w_.Write(data);
}

void PackStartWatcher::finish(bool packStarted) {
  // Set for both outcomes, and before the callback, so onPackStart runs at most once.
  done_ = true;
  if (packStarted) onPackStart_();
}

void PackStartWatcher::scan(std::string_view data) {
  constexpr std::string_view kPackfileSection = "packfile\n";
  constexpr std::string_view kSidebandPack = "\x01PACK";
  // With remaining_ at 0 the loop gathers header bytes, otherwise payload. If one write ends in
  // "00" and the next starts with "09", header_ joins them to "0009" and remaining_ becomes 5.
  while (!data.empty() && !done_) {
    if (remaining_ == 0) {
      const size_t take = std::min(kHeaderSize - header_.size(), data.size());
      header_.append(data.substr(0, take));
      data.remove_prefix(take);
      if (header_.size() < kHeaderSize) return;
      Result<size_t> length = DecodeLength(header_);
      if (!length || *length > MaxPktSize) {
        // Not a packet: a pack sent without side-band follows the last
        // acknowledgement directly.
        finish(header_ == "PACK");
        return;
      }
      header_.clear();
      if (*length <= kHeaderSize) continue;  // special packets, empty data
      remaining_ = payloadSize_ = *length - kHeaderSize;
      start_.clear();
      continue;
    }
    const size_t take = std::min(remaining_, data.size());
    // Nine bytes are enough to recognise either marker, so start_ stays small even for the largest
    // packet.
    if (start_.size() < kPackfileSection.size()) {
      start_.append(data.substr(0, std::min(take, kPackfileSection.size() - start_.size())));
    }
    remaining_ -= take;
    data.remove_prefix(take);
    // The side-band marker counts as soon as its five bytes are in. The section name needs the
    // complete packet: "packfile\nx" has ten payload bytes and does not match.
    if (start_.starts_with(kSidebandPack) ||
        (remaining_ == 0 && payloadSize_ == kPackfileSection.size() && start_ == kPackfileSection)) {
      finish(true);
    }
  }
}

Result<std::string_view> Payload(std::string_view pkt) {
  if (pkt.size() < 4) return std::unexpected(NewError("packet too small"));
  // Tested before the lengths are compared, where "0000" would count as a mismatch; "0001" does
  // fail there, with 4 against 1.
  if (pkt == "0000") return std::unexpected(NewError("flush packets do not have a payload"));
  const std::string_view header = pkt.substr(0, 4);
  size_t length = 0;
  for (char c : header) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return std::unexpected(Errorf("parsing length header %q: %w", header, NewError("invalid syntax")));
    length = length * 16 + static_cast<size_t>(digit);
  }
  if (length != pkt.size()) {
    return std::unexpected(Errorf("packet length %d does not match header length %d", static_cast<int64_t>(pkt.size()),
                                  static_cast<int64_t>(length)));
  }
  return pkt.substr(4);
}

}  // namespace ostrel::pktline
