// Pkt-lines: the framing of Git's wire protocol, and the one place where
// the server reads, writes and splits it.
//
// A packet is four hexadecimal digits giving the length of the whole
// packet (the four digits included), then the payload. Lengths 0 to 3 are
// special packets of the header alone: "0000" flush, "0001" delimiter,
// "0002" response end ("0003" is read the same way). "0004" is a data
// packet with an empty payload. No packet is longer than 65520 bytes.
// Writers emit lower-case digits; readers accept either case.
//
// Packets returned by Read and by the scanner always include their header;
// Data gives the payload.
//
// Side-band packets carry one band byte before their data: band 1 for the
// pack, band 2 for progress and errors, as Git's side-band capability does.
//
// Thread safety: the functions are reentrant; a SidebandWriter may be used
// from any number of threads; a ReadMonitor runs one Monitor.
#ifndef OSTREL_INTERNAL_GIT_PKTLINE_PKTLINE_H_
#define OSTREL_INTERNAL_GIT_PKTLINE_PKTLINE_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/base/scanner.h"
#include "internal/helper/ticker.h"
#include "internal/log/logger.h"

namespace ostrel::pktline {

// The largest packet, header included.
inline constexpr size_t MaxPktSize = 65520;
// The most data bytes of one side-band packet (header and band byte take 5).
inline constexpr size_t MaxSidebandData = MaxPktSize - 5;

// Reads one packet: the header and payload, or the four header bytes of a
// special packet. Errors: the stream's (ErrEOF before the first byte,
// ErrUnexpectedEOF inside a packet), "pktline: decode length: %w" for a
// header that is no hexadecimal number, "pktline: invalid length: %d" for a
// length above 65520. A packet that fails is not returned.
Result<std::string> Read(Reader& r);

// The split function of a scanner that yields whole packets (see Read):
// "pktLineSplitter: incomplete length prefix on %q", "pktLineSplitter:
// decode length: %w", "pktLineSplitter: invalid length: %d", or
// ErrUnexpectedEOF when the stream ends inside a packet.
SplitResult pktLineSplitter(std::string_view data, bool at_eof);

// A scanner over r whose tokens are whole packets, through a buffer of
// exactly one largest packet that never grows.
Scanner NewScanner(Reader& r);

// Calls fn with the band byte and the payload of every side-band packet of
// r, in order, until r ends after a whole packet (success) or fn fails
// (fn's error). The splitter's errors end it as well, and a packet of only
// its four length bytes (a flush or other special packet, an empty data
// packet) is "invalid sideband packet: %q".
Error EachSidebandPacket(Reader& r, const std::function<Error(uint8_t band, std::string_view payload)>& fn);

// Writes one packet with payload s in a single write: the length of s and
// the write's error. A payload above 65516 bytes fails with "string too
// large: %d bytes" and writes nothing.
std::pair<size_t, Error> WriteString(Writer& w, std::string_view s);
// Writes the flush packet "0000" in one write.
Error WriteFlush(Writer& w);

// The flush packet, and the packet "done" with its newline ("0009done\n").
std::string PktFlush();
std::string PktDone();

// The payload of the whole packet pkt, sharing its storage. Errors, tested
// in this order: "packet too small" (under 4 bytes), "flush packets do not
// have a payload" (exactly "0000"), "parsing length header %q: %w" (no
// hexadecimal number), "packet length %d does not match header length %d"
// (the packet's length, then the header's).
Result<std::string_view> Payload(std::string_view pkt);

// Whether pkt is exactly the flush packet.
bool IsFlush(std::string_view pkt);
// The payload of pkt, which holds at least its header.
std::string_view Data(std::string_view pkt);

class SidebandWriter;

// A writer whose writes go to one function: each Write is one call, and a
// call that got part of the data out fails with a ShortWriteError.
class writerFunc final : public Writer {
 public:
  using Func = std::function<std::pair<size_t, Error>(std::string_view)>;
  explicit writerFunc(Func f) : f_(std::move(f)) {}
  Error Write(std::string_view data) override;

 private:
  Func f_;
};

// Multiplexes several bands onto one stream, one packet of at most 65520
// bytes at a time, each in one write. One call's packets go out back to
// back: calls on different bands never interleave.
class SidebandWriter {
 public:
  // A writer onto w (not owned), which must outlive it.
  explicit SidebandWriter(::ostrel::Writer& w) : w_(w) {}
  SidebandWriter(const SidebandWriter&) = delete;
  SidebandWriter& operator=(const SidebandWriter&) = delete;

  // A writer for band; any number of them may share this SidebandWriter,
  // which must outlive them.
  writerFunc Writer(uint8_t band);

  // Writes data on band in packets of at most 65515 data bytes: the data
  // bytes of the packets written, and the first error of w (the packet it
  // failed on not counted). Empty data writes nothing.
  std::pair<size_t, Error> writeBand(uint8_t band, std::string_view data);

 private:
  ::ostrel::Writer& w_;
  std::mutex m_;
  std::array<char, MaxPktSize> buf_;  // the packet under construction
};

// A new side-band writer on w (not owned).
std::unique_ptr<SidebandWriter> NewSidebandWriter(Writer& w);

// Passes a client's request stream to a Git process unchanged, through a
// pipe whose read end is Git's standard input, while watching the stream
// for one expected packet; when the packet does not come in time, the
// process is cancelled.
//
// Life: NewReadMonitor before the command starts (its reader becomes the
// command's standard input), Monitor on a thread of its own once the
// command runs, the cleanup when the command has finished.
class ReadMonitor {
 public:
  // Arms timeout, then copies the stream into the pipe while scanning it
  // for pkt, byte for byte with its header. When pkt passes, the ticker is
  // stopped; when the ticker fires first (and ctx has not ended), cancel
  // runs, once. A scan failure is logged ("failed scanning stream for
  // specified packet"), unless ctx was cancelled. In every case the rest
  // of the stream then goes into the pipe and its write end is closed, so
  // that Git reads everything and then the end of its input.
  //
  // Starts a watcher thread that waits for the tick or the end of ctx, so
  // ctx must end once the command is done; the watcher keeps timeout and
  // cancel alive until then. cancel must be safe to call from that thread.
  void Monitor(const Context& ctx, std::string_view pkt, std::shared_ptr<helper::Ticker> timeout,
               std::function<void()> cancel);

  // Ends the negotiation without the packet: the command has begun to send
  // its pack, which it does only once negotiation is over (a protocol-v2
  // client whose haves made the server "ready" never sends "done"). The
  // ticker is stopped, or never armed, and a tick that fires after this
  // call cancels nothing. May be called from any thread, at any time.
  void EndNegotiation();

 private:
  struct timerState;

  friend Result<std::tuple<std::shared_ptr<PipeReader>, std::unique_ptr<ReadMonitor>, std::function<void()>>>
  NewReadMonitor(const Context& ctx, Reader& r, const log::Logger& logger);

  ReadMonitor(log::Logger logger, std::shared_ptr<PipeReader> pr, std::shared_ptr<PipeWriter> pw, Reader& underlying);

  log::Logger logger_;
  std::shared_ptr<PipeReader> pr_;
  std::shared_ptr<PipeWriter> pw_;
  Reader& underlying_;
  // Shared with Monitor's watcher thread, which may outlive the monitor.
  std::shared_ptr<timerState> timer_;
};

// Passes a Git upload-pack's output on to w unchanged and calls onPackStart,
// once, when the pack begins: the protocol-v2 section header "packfile", the
// first side-band packet of pack data ("\x01PACK"), or a pack sent without
// side-band. Once the pack has begun, or when the output stops looking like
// packets, writes pass straight through. Writes may split packets anywhere.
// Not synchronised: one writer at a time, as Git's output is copied.
class PackStartWatcher final : public Writer {
 public:
  PackStartWatcher(Writer& w, std::function<void()> onPackStart) : w_(w), onPackStart_(std::move(onPackStart)) {}
  Error Write(std::string_view data) override;

 private:
  void scan(std::string_view data);
  void finish(bool packStarted);

  Writer& w_;
  std::function<void()> onPackStart_;
  bool done_ = false;
  std::string header_;      // the bytes of the header being read
  size_t remaining_ = 0;    // payload bytes of the current packet still to come
  size_t payloadSize_ = 0;  // the current packet's payload size
  std::string start_;       // the first bytes of the current packet's payload
};

// A monitor of r (not owned, read only by Monitor): the pipe's read end for
// the command, the monitor, and a cleanup that closes both pipe ends. The
// pipe's creation error is returned unchanged. ctx is not used.
Result<std::tuple<std::shared_ptr<PipeReader>, std::unique_ptr<ReadMonitor>, std::function<void()>>> NewReadMonitor(
    const Context& ctx, Reader& r, const log::Logger& logger);

}  // namespace ostrel::pktline

#endif  // OSTREL_INTERNAL_GIT_PKTLINE_PKTLINE_H_
