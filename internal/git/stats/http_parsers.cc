/*
 * Turns the bytes of smart HTTP answers into packet counts, sizes and arrival times while checking
 * their order. In each parser, Parse loops over a reader and passes the pieces to Feed; Feed gives
 * them to a PacketCutter, which calls handle once per whole packet. The first failure is kept in
 * err_ and returned from then on. Finish has to follow the last piece, since only it can tell a
 * complete answer from one cut short, and it records the closing time. SendPack is the lenient
 * one: broken framing ends its input instead of failing it.
 */
#include "internal/git/stats/http_parsers.h"

#include <algorithm>
#include <limits>

#include "internal/base/format.h"
#include "internal/base/scanner.h"
#include "internal/git/pktline/pktline.h"

namespace ostrel::stats {
namespace {

constexpr uint8_t kBandPack = 1;
constexpr uint8_t kBandProgress = 2;
constexpr uint8_t kBandError = 3;
// Indexed by band byte - 1, like the multiband_ arrays, so the order must follow the constants
// above.
constexpr std::array<std::string_view, 3> kBandNames = {"pack", "progress", "error"};

// The length a packet's header announces; the header is known to be four
// hexadecimal digits (the splitter has accepted it).
size_t HeaderLength(std::string_view pkt) {
  size_t n = 0;
  for (char c : pkt.substr(0, 4)) {
    // Each digit moves the earlier ones up by four bits: "002a" gives 0, 0, 2 and then 2 * 16 + 10
    // = 42.
    n <<= 4;
    if (c >= '0' && c <= '9') {
      n |= static_cast<size_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      n |= static_cast<size_t>(c - 'a' + 10);
    } else {
      n |= static_cast<size_t>(c - 'A' + 10);
    }
  }
  return n;
}

// Has to hold before band - 1 is used as an index: both 0 and 4 would fall outside the three
// entries.
bool ValidBand(uint8_t band) { return band >= kBandPack && band <= kBandError; }

bandInfo BandByName(const std::array<bandInfo, 3>& bands, std::string_view name) {
  for (size_t i = 0; i < kBandNames.size(); ++i) {
    if (kBandNames[i] == name) return bands[i];
  }
  return bandInfo{};
}

// The time is set by the first packet only. The caller decides what bytes means: FetchPack leaves
// out the band byte, SendPack includes it.
void Count(bandInfo& band, size_t bytes) {
  if (!band.firstPacket) band.firstPacket = Clock::now();
  band.size += static_cast<int64_t>(bytes);
  ++band.packets;
}

// Reads r into feed until r ends (end(Error()) then) or fails (end with the
// reader's error), or until feed fails.
template <typename Feed, typename End>
Error ReadAll(Reader& r, Feed&& feed, End&& end) {
  // One buffer serves all reads, so a view given to feed is overwritten by the next Read; what
  // must outlive it has to be copied.
  std::string buf(64 * 1024, '\0');
  for (;;) {
    auto n = r.Read(std::span<char>(buf.data(), buf.size()));
    // A plain end of input reaches end as an empty Error, so that it can be told from a failed
    // read.
    if (!n) return end(Is(n.error(), ErrEOF) ? Error() : n.error());
    // A failure of feed returns without calling end, so Finish does not run and no closing time is
    // recorded.
    if (Error err = feed(std::string_view(buf.data(), *n))) return err;
  }
}

}  // namespace

Duration Since(const Instant& t, TimePoint start) {
  if (!t) return Duration(std::numeric_limits<int64_t>::min());
  return Duration(*t - start);
}

Result<std::string> bandToHuman(uint8_t band) {
  if (!ValidBand(band)) return std::unexpected(Errorf("invalid band index: %d", band));
  return std::string(kBandNames[band - 1]);
}

Error PacketCutter::Feed(std::string_view data, const std::function<Error(std::string_view)>& fn) {
  if (!pending_.empty()) {
    // Complete the packet the last piece cut: its header first, then as
    // many bytes as the header announces.
    if (pending_.size() < 4) {
      const size_t take = std::min(4 - pending_.size(), data.size());
      pending_.append(data.substr(0, take));
      data.remove_prefix(take);
      if (pending_.size() < 4) return Error();
    }
    // With only the header present, the splitter already rejects bad digits and completes a flush,
    // which has no more bytes. HeaderLength below relies on this check.
    SplitResult r = pktline::pktLineSplitter(pending_, false);
    if (r.err) return r.err;
    if (!r.token) {
      // Takes no more than the packet still lacks. With "0008NA" pending and "K\n0000" arriving, 8
      // - 6 = 2 bytes are taken, and the flush is left for the loop below.
      const size_t take = std::min(HeaderLength(pending_) - pending_.size(), data.size());
      pending_.append(data.substr(0, take));
      data.remove_prefix(take);
      r = pktline::pktLineSplitter(pending_, false);
      if (r.err) return r.err;
      if (!r.token) return Error();  // this piece is used up
    }
    // The token is a view into pending_, so the buffer may be cleared only after fn has returned.
    Error err = fn(*r.token);
    pending_.clear();
    if (err) return err;
  }
  while (!data.empty()) {
    SplitResult r = pktline::pktLineSplitter(data, false);
    if (r.err) return r.err;
    if (!r.token) {
      // Room for the largest packet is reserved at once, so the buffer need not grow again with
      // each piece that follows.
      pending_.reserve(pktline::MaxPktSize);
      pending_.assign(data);
      return Error();
    }
    if (Error err = fn(*r.token)) return err;
    data.remove_prefix(r.advance);
  }
  return Error();
}

Error PacketCutter::Finish() const {
  if (pending_.empty()) return Error();
  // The splitter is told that no more input comes. If it finds no error of its own, the leftover
  // bytes still count as an unexpected end.
  SplitResult r = pktline::pktLineSplitter(pending_, true);
  return r.err ? r.err : ErrUnexpectedEOF;
}

// ---------------------------------------------------------------------------
// ReferenceDiscovery

Error ReferenceDiscovery::Parse(Reader& body) {
  return ReadAll(
      body, [this](std::string_view data) { return Feed(data); },
      [this](const Error& readErr) { return readErr ? readErr : Finish(); });
}

Error ReferenceDiscovery::Feed(std::string_view data) {
  if (err_) return err_;
  err_ = cutter_.Feed(data, [this](std::string_view pkt) { return handle(pkt); });
  return err_;
}

Error ReferenceDiscovery::Finish() {
  if (err_) return err_;
  if (Error err = cutter_.Finish()) return err_ = err;
  // Checked before the state, so an empty body is reported as having no references and not as
  // ending early.
  if (Refs.empty()) return err_ = NewError("received no references");
  if (state_ != State::kDone) return err_ = NewError("discovery ended prematurely");
  // The moment the whole advertisement was accepted; it stays unset when any check above fails.
  LastPacket = Clock::now();
  return Error();
}

Error ReferenceDiscovery::handle(std::string_view pkt) {
  std::string_view payload = pktline::Data(pkt);
  if (payload.ends_with('\n')) payload.remove_suffix(1);
  // Counted before the state is examined, so a packet that is then refused is included too.
  PayloadSize += static_cast<int64_t>(payload.size());
  ++Packets;

  // "<oid> <name>": the text splits at its first blank.
  auto addRef = [this](std::string_view line) -> Error {
    const size_t space = line.find(' ');
    if (space == std::string_view::npos) return NewError("invalid reference line");
    Refs.push_back(Reference{std::string(line.substr(0, space)), std::string(line.substr(space + 1))});
    return Error();
  };

  // The states run strictly forward, one packet at a time; only kRefs takes more than one.
  switch (state_) {
    case State::kServiceHeader:
      FirstPacket = Clock::now();
      if (payload != "# service=git-upload-pack") return Errorf("unexpected header %q", payload);
      state_ = State::kServiceFlush;
      return Error();
    case State::kServiceFlush:
      if (!pktline::IsFlush(pkt)) return NewError("missing flush after service announcement");
      state_ = State::kFirstRef;
      return Error();
    case State::kFirstRef: {
      // A flush has no NUL either, so an advertisement without references fails here.
      const size_t nul = payload.find('\0');
      if (nul == std::string_view::npos) return NewError("invalid first reference line");
      if (Error err = addRef(payload.substr(0, nul))) return err;
      std::string_view caps = payload.substr(nul + 1);
      // Splits at single blanks: "multi_ack object-format=sha1" gives two entries. Text without a
      // blank is one entry, even when it is empty.
      for (;;) {
        const size_t space = caps.find(' ');
        Caps.emplace_back(caps.substr(0, space));
        if (space == std::string_view::npos) break;
        caps.remove_prefix(space + 1);
      }
      state_ = State::kRefs;
      return Error();
    }
    case State::kRefs:
      if (pktline::IsFlush(pkt)) {
        state_ = State::kDone;
        return Error();
      }
      return addRef(payload);
    case State::kDone:
      break;
  }
  return NewError("received packet after flush");
}

// ---------------------------------------------------------------------------
// FetchPack

Error FetchPack::Parse(Reader& body) {
  return ReadAll(
      body, [this](std::string_view data) { return Feed(data); },
      [this](const Error& readErr) { return readErr ? readErr : Finish(); });
}

Error FetchPack::Feed(std::string_view data) {
  if (err_) return err_;
  err_ = cutter_.Feed(data, [this](std::string_view pkt) { return handle(pkt); });
  return err_;
}

Error FetchPack::Finish() {
  if (err_) return err_;
  if (Error err = cutter_.Finish()) return err_ = err;
  // A pack cut between two packets has intact framing; only the missing flush gives it away.
  if (!flushed_) return err_ = NewError("POST response did not end in flush");
  responseBody_ = Clock::now();
  return Error();
}

bandInfo FetchPack::Band(std::string_view name) const { return BandByName(multiband_, name); }

Error FetchPack::handle(std::string_view pkt) {
  if (flushed_) return NewError("received extra packet after flush");
  largestPacketSize_ = std::max(largestPacketSize_, static_cast<int>(pkt.size()));
  ++packets_;

  const std::string_view payload = pktline::Data(pkt);
  // Comes before the flush check, so an answer that starts with a flush is refused too. The
  // newline is part of the comparison, as nothing is trimmed here.
  if (packets_ == 1) {
    if (payload != "NAK\n") return Errorf("expected NAK, got %q", payload);
    nak_ = Clock::now();
    return Error();
  }
  if (pktline::IsFlush(pkt)) {
    flushed_ = true;
    return Error();
  }
  // A packet "0004" is valid framing without payload; reading its band byte would go past the end.
  if (payload.empty()) return NewError("empty packet in PACK data");
  const auto band = static_cast<uint8_t>(payload[0]);
  if (!ValidBand(band)) return bandToHuman(band).error();
  // Minus the band byte: "\x02progress\n" adds 9. The error band is only counted here, whereas
  // SendPack fails on it.
  Count(multiband_[band - 1], payload.size() - 1);
  if (band == kBandProgress && ReportProgress) ReportProgress(payload.substr(1));
  return Error();
}

// ---------------------------------------------------------------------------
// SendPack

Error SendPack::Parse(Reader& body) {
  return ReadAll(
      body, [this](std::string_view data) { return Feed(data); },
      [this](const Error&) {
        // A read error ends the answer like its end.
        ended_ = true;
        return Finish();
      });
}

Error SendPack::Feed(std::string_view data) {
  // Pieces after the end of the answer are dropped and count as success.
  if (err_ || ended_) return err_;
  // The cutter returns errors of handle and of the framing alike. Keeping a copy of the former
  // tells them apart, as only those fail the push.
  Error handled;
  Error framing = cutter_.Feed(data, [&](std::string_view pkt) { return handled = handle(pkt); });
  if (handled) return err_ = handled;
  if (framing) ended_ = true;  // the answer ends at its first framing error
  return Error();
}

Error SendPack::Finish() {
  if (err_) return err_;
  responseBody_ = Clock::now();
  return Error();
}

bandInfo SendPack::Band(std::string_view name) const { return BandByName(multiband_, name); }

Error SendPack::handle(std::string_view pkt) {
  if (flushed_) return NewError("received extra packet after flush");
  if (pktline::IsFlush(pkt)) {
    flushed_ = true;
    return Error();
  }
  const std::string_view payload = pktline::Data(pkt);
  if (payload.empty()) return NewError("empty packet in PACK data");
  const auto band = static_cast<uint8_t>(payload[0]);
  if (!ValidBand(band)) return Errorf("converting band: %w", bandToHuman(band).error());
  // The band byte is included: a report of 37 bytes adds 38.
  Count(multiband_[band - 1], payload.size());
  switch (band) {
    case kBandPack:
      return handleReport(payload.substr(1));
    case kBandProgress:
      if (ReportProgress) ReportProgress(payload.substr(1));
      return Error();
    // Only the error band is left here, and its text becomes the failure of the push.
    default:
      return Errorf("received error: %q", payload.substr(1));
  }
}

// The status report a pack-band packet carries: pkt-lines of their own up
// to a flush or the packet's end; a packet its end cuts is left unread.
Error SendPack::handleReport(std::string_view report) {
  while (!report.empty()) {
    SplitResult r = pktline::pktLineSplitter(report, false);
    // Broken or cut lines end the reading without an error. The rest is not carried over to the
    // next band packet.
    if (r.err || !r.token) return Error();
    const std::string_view pkt = *r.token;
    report.remove_prefix(r.advance);
    if (pktline::IsFlush(pkt)) return Error();
    const std::string_view line = pktline::Data(pkt);
    // The flag outlives the call, so a report spread over several band packets has its "unpack ok"
    // line only once, at the start.
    if (!unpackOK_) {
      if (line != "unpack ok\n") return Errorf("expected unpack ok, got %q", line);
      unpackOK_ = true;
    } else if (line.starts_with("ng ")) {
      // One refused reference fails the whole push, even if others were reported "ok" before it.
      return Errorf("reference update failed: %q", line);
    } else if (!line.starts_with("ok ")) {
      return Errorf("unsupported packet line: %q", line);
    }
  }
  return Error();
}

}  // namespace ostrel::stats
