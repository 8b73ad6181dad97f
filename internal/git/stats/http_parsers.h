// The three answers of Git's smart HTTP protocol that a measured clone or
// push reads: the reference advertisement of GET /info/refs, the
// upload-pack result and the receive-pack result. Each parser reads the
// answer's pkt-lines as they arrive, checks the little that a clone or push
// needs of them, counts packets and bytes per side-band band and records
// when the interesting ones arrived. Pack data is counted and dropped,
// never kept.
//
// A parser takes its input either from a reader (Parse) or piece by piece
// from a caller that receives it (Feed for each piece, then Finish); both
// give the same result however the input is cut. Once Feed has failed,
// later calls do nothing and Finish returns that failure.
//
// Thread safety: a parser belongs to one thread; its record is a plain
// value once parsing is over.
#ifndef OSTREL_INTERNAL_GIT_STATS_HTTP_PARSERS_H_
#define OSTREL_INTERNAL_GIT_STATS_HTTP_PARSERS_H_

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/io.h"

namespace ostrel::stats {

// A moment of a measurement; unset until it happened.
using Instant = std::optional<TimePoint>;

// The time from start to t; the most negative duration (-2^63 ns) when t
// never happened.
Duration Since(const Instant& t, TimePoint start);

// The name of a side-band band byte: "pack" (1), "progress" (2) or "error"
// (3); "invalid band index: %d" for any other.
Result<std::string> bandToHuman(uint8_t band);

// Cuts a stream that arrives in pieces into whole pkt-lines, as the
// scanner of `pktline::NewScanner` cuts a reader's: the same packets and the
// same framing errors. Whole packets of a piece are handed over in place;
// only a packet cut by the end of a piece is copied, into a buffer of at
// most one largest packet.
class PacketCutter {
 public:
  // Calls fn with each whole packet (header included) that data completes,
  // in order, until fn fails (its error) or the framing is broken (the
  // splitter's error).
  Error Feed(std::string_view data, const std::function<Error(std::string_view pkt)>& fn);
  // The end of the stream: the framing error of a packet left incomplete.
  Error Finish() const;

 private:
  std::string pending_;  // the start of a packet that a later piece completes
};

// One advertised reference.
struct Reference {
  std::string Oid;
  std::string Name;
  friend bool operator==(const Reference&, const Reference&) = default;
};

// The reference advertisement of upload-pack in protocol version 0: the
// service announcement, a flush, the references (the first one with the
// capabilities after a NUL byte) and a final flush.
class ReferenceDiscovery {
 public:
  Instant FirstPacket;
  Instant LastPacket;
  // Payload bytes, each packet without one trailing newline.
  int64_t PayloadSize = 0;
  // Every packet, flushes included.
  int Packets = 0;
  std::vector<Reference> Refs;
  std::vector<std::string> Caps;

  // Reads body to its end. Errors: "unexpected header %q", "missing flush
  // after service announcement", "invalid first reference line", "invalid
  // reference line", "received packet after flush", then the reader's or
  // the framing's, "received no references" and "discovery ended
  // prematurely".
  Error Parse(Reader& body);
  Error Feed(std::string_view data);
  Error Finish();

 private:
  Error handle(std::string_view pkt);

  enum class State { kServiceHeader, kServiceFlush, kFirstRef, kRefs, kDone };
  State state_ = State::kServiceHeader;
  PacketCutter cutter_;
  Error err_;
};

// What one side-band band carried.
struct bandInfo {
  Instant firstPacket;
  int64_t size = 0;  // payload bytes
  int packets = 0;
};

// The answer of an upload-pack POST to a request with no "have" lines: a
// NAK, then side-band packets up to a final flush.
class FetchPack {
 public:
  // Sees the text of every progress packet, without its band byte.
  std::function<void(std::string_view)> ReportProgress;

  // Reads body to its end. Errors: "received extra packet after flush",
  // "expected NAK, got %q", "empty packet in PACK data", "invalid band
  // index: %d", then the reader's or the framing's and "POST response did
  // not end in flush".
  Error Parse(Reader& body);
  Error Feed(std::string_view data);
  Error Finish();

  // Every packet, the NAK and the flushes included.
  int Packets() const { return packets_; }
  // The longest packet with its header.
  int LargestPacketSize() const { return largestPacketSize_; }
  // The band of this name; an empty one for a name no band has.
  bandInfo Band(std::string_view name) const;
  const Instant& NAK() const { return nak_; }
  const Instant& ResponseBody() const { return responseBody_; }

 private:
  Error handle(std::string_view pkt);

  int packets_ = 0;
  int largestPacketSize_ = 0;
  std::array<bandInfo, 3> multiband_;  // by band byte - 1
  Instant nak_;
  Instant responseBody_;
  bool flushed_ = false;
  PacketCutter cutter_;
  Error err_;
};

// The answer of a receive-pack POST that asked for side-band and
// report-status: the report in the pack band, progress and errors in the
// others. The answer needs neither a final flush nor a complete report:
// the first framing or read error ends it like its end does.
class SendPack {
 public:
  std::function<void(std::string_view)> ReportProgress;

  // Reads body to its end. Errors: "received extra packet after flush",
  // "empty packet in PACK data", "converting band: %w", "expected unpack
  // ok, got %q", "reference update failed: %q", "unsupported packet line:
  // %q", "received error: %q".
  Error Parse(Reader& body);
  Error Feed(std::string_view data);
  Error Finish();

  // The band of this name (its size counts the band bytes too).
  bandInfo Band(std::string_view name) const;
  const Instant& ResponseBody() const { return responseBody_; }

 private:
  Error handle(std::string_view pkt);
  Error handleReport(std::string_view report);

  std::array<bandInfo, 3> multiband_;
  Instant responseBody_;
  bool flushed_ = false;
  bool unpackOK_ = false;
  bool ended_ = false;  // a framing error ended the answer early
  PacketCutter cutter_;
  Error err_;
};

}  // namespace ostrel::stats

#endif  // OSTREL_INTERNAL_GIT_STATS_HTTP_PARSERS_H_
