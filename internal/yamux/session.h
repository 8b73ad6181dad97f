// A yamux session: many independent, flow-controlled byte streams over one
// connected stream socket.
//
// A Session owns its socket. One reader thread per session parses incoming
// frames and files each payload into its stream's receive buffer; outgoing
// frames are written whole, batched by whichever thread finds the connection
// idle, so frames of different streams interleave but never split. A
// housekeeping thread flushes frames the reader thread queues (it must never
// block on the connection, or two sessions writing to each other could stall
// each other) and runs the session's timers.
//
// A Stream is the handle to one stream. It stays usable, with every
// operation failing, after its session is gone.
//
// Thread safety: every method of Session and Stream may be called from any
// thread. Concurrent Writes on one stream each send their bytes contiguously;
// concurrent Reads on one stream share the incoming bytes between them.
#ifndef OSTREL_INTERNAL_YAMUX_SESSION_H_
#define OSTREL_INTERNAL_YAMUX_SESSION_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/log/logger.h"
#include "internal/yamux/frame.h"
#include "internal/yamux/metrics.h"

namespace ostrel::yamux {

// The session has ended; stream errors wrap it, and the session's cause when
// the session did not end by a local Close.
inline const Error ErrSessionShutdown = NewError("session shutdown");
// The peer broke the wire protocol; the session was ended with Go Away 1.
inline const Error ErrProtocol = NewError("yamux protocol error");
// The peer sent Go Away: it takes no new streams.
inline const Error ErrRemoteGoAway = NewError("remote end is not accepting streams");
// The peer ended the session with Go Away 1 or 2.
inline const Error ErrRemoteError = NewError("remote end reported an error");
// The peer hung up without Go Away. Deliberately not ErrEOF: streams that
// did not see the peer's FIN are cut short, not complete.
inline const Error ErrConnectionClosed = NewError("connection closed by peer");
inline const Error ErrStreamsExhausted = NewError("stream IDs exhausted");
// No frame got onto the connection for the whole connection write timeout.
inline const Error ErrConnectionWriteTimeout = NewError("connection write timeout");
inline const Error ErrKeepAliveTimeout = NewError("keep-alive ping not answered");
// A stream we opened was neither acknowledged nor refused in time.
inline const Error ErrStreamOpenTimeout = NewError("stream open not acknowledged");
// Stream operations.
inline const Error ErrStreamClosed = NewError("stream closed");
inline const Error ErrStreamReset = NewError("stream reset");
inline const Error ErrTimeout = NewError("i/o deadline reached");

// Session settings. The defaults are the standard profile: backlog 256,
// 256 KiB windows, 75 s open and 5 min close timeouts, 10 s write timeout,
// no keep-alive. `AlternativeConfig` gives the alternative profile. Backlog,
// window and close timeout are usually the caller's to set.
struct Config {
  // Streams the peer may open before this side accepts them; a SYN beyond
  // them is answered with RST.
  int accept_backlog = 256;
  // The largest receive window of one stream (at least the initial 262144).
  uint32_t max_stream_window = kInitialStreamWindow;
  // A stream we opened that the peer neither acknowledges nor refuses within
  // this time breaks the session. Zero: no limit.
  Duration stream_open_timeout = 75 * kSecond;
  // After our FIN, how long a stream waits for the peer's before it is reset
  // and forgotten. Zero: it waits as long as the session lives.
  Duration stream_close_timeout = 5 * kMinute;
  // The longest the connection may take no bytes of a pending frame before
  // the session is ended; also how long a ping waits for its answer.
  Duration connection_write_timeout = 10 * kSecond;
  // Keep-alive pings; an unanswered one ends the session.
  bool enable_keep_alive = false;
  Duration keep_alive_interval = 30 * kSecond;
  // Pings that only measure the round trip (see Session::Rtt). Zero: none.
  Duration latency_ping_interval = Duration();
  // Streams opened by the peer that may be open at once; beyond them a SYN
  // is answered with RST. Zero: no limit.
  int max_incoming_streams = 0;
  // The largest Data payload this side sends. Zero: only the peer's window
  // bounds it.
  uint32_t max_frame_size = 0;
  // Size of the buffer incoming frame headers are read through; payloads
  // that do not fit go straight into the streams (or a waiting Read).
  size_t read_buffer_size = 16384;
  // How long a writer waits for more frames to share a write when what it
  // has is smaller than one full frame. Zero: it writes at once.
  Duration write_coalesce_delay = Duration();

  log::Logger logger;                // messages at Info level
  std::shared_ptr<const Metrics> metrics;  // nullptr: not observed
};

// The alternative profile's settings (on top of which the caller sets the
// accept backlog and the window): no open or close timeout, pings every 30
// seconds for the round trip, at most 1000 incoming streams, frames of at
// most 65536 bytes, a 4096-byte read buffer and 100µs write coalescing.
Config AlternativeConfig();

class SessionCore;
class StreamCore;

// One stream of a session. Move-only; destroying an open stream closes it
// without waiting for the FIN to be written.
class Stream final : public Writer {
 public:
  Stream(Stream&&) noexcept = default;
  Stream& operator=(Stream&&) noexcept;
  ~Stream() override;

  uint32_t id() const;

  // Reads up to buf.size() bytes, blocking until there is at least one.
  // Bytes already received come first, unless the stream was reset or
  // closed; then: ErrEOF after the peer's FIN, ErrTimeout at the read
  // deadline, ErrStreamReset, ErrStreamClosed after Close, or an error
  // wrapping ErrSessionShutdown when the session ended before the FIN.
  Result<size_t> Read(std::span<char> buf);

  // Writes all of data, blocking while the peer's window is exhausted;
  // fails with ErrTimeout at the write deadline, ErrStreamClosed after
  // CloseWrite or Close, ErrStreamReset, or the session's error. On failure
  // a prefix of data may have been sent.
  Error Write(std::string_view data) override;

  // Sends FIN: no more writes from this side; reads go on until the peer's
  // FIN. Idempotent.
  Error CloseWrite();
  // The graceful end: CloseWrite, and stops reading. Buffered bytes are
  // dropped, and so is whatever the peer still sends until its FIN, with
  // the window handed back so that the peer never stalls; the stream is
  // forgotten at the peer's FIN, or reset at the close timeout.
  Error Close();
  // The abort: ends the stream at once in both directions (RST). The peer's
  // reads and writes fail with ErrStreamReset; bytes it received but has
  // not read yet are lost.
  Error Reset();

  // A blocked or later Read (Write) fails with ErrTimeout once t has
  // passed; TimePoint() clears it. Wakes operations already blocked.
  void SetDeadline(TimePoint t);
  void SetReadDeadline(TimePoint t);
  void SetWriteDeadline(TimePoint t);

 private:
  friend class SessionCore;
  explicit Stream(std::shared_ptr<StreamCore> core);

  std::shared_ptr<StreamCore> core_;
};

class Session {
  struct Private {
    explicit Private() = default;
  };

 public:
  // A session over fd, a connected stream socket the session owns from now
  // on (even when it fails). A client opens odd stream IDs, a server even.
  static Result<std::unique_ptr<Session>> Client(int fd, Config cfg);
  static Result<std::unique_ptr<Session>> Server(int fd, Config cfg);

  // For Client and Server only.
  Session(Private, std::shared_ptr<SessionCore> core) : core_(std::move(core)) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  // Closes the session and waits for its threads; so not to be run from a
  // callback on Done(), which may run on one of them.
  ~Session();

  // Opens a stream: sends its SYN and returns without waiting for the
  // acknowledgement (data may follow at once, within the initial window).
  // Fails with ErrRemoteGoAway after the peer's Go Away.
  Result<Stream> OpenStream(const Context& ctx = Context());

  // The next stream the peer opened, acknowledging it; blocks until there
  // is one, ctx ends (its error) or the session ends.
  Result<Stream> AcceptStream(const Context& ctx = Context());

  // Sends Go Away 0: the peer opens no more streams, and SYNs that still
  // arrive are reset. Open streams carry on.
  Error GoAway();

  // Sends Go Away 0 (unless the session already ended), closes the
  // connection and fails every stream. Idempotent.
  Error Close();

  bool IsClosed() const;
  // Why the session ended: ErrSessionShutdown after Close, else the cause
  // (ErrConnectionClosed, ErrProtocol, ErrRemoteError, ...); no error while
  // open.
  Error Err() const;
  // Cancelled when the session ends, with Err() as its cause.
  const Context& Done() const;

  // Sends a ping and waits for its answer (at most the connection write
  // timeout): the round-trip time.
  Result<Duration> Ping();
  // The round trip of the last answered latency ping; zero before one.
  Duration Rtt() const;

  // Streams currently known to the session (open, half-closed, or awaiting
  // acceptance).
  size_t NumStreams() const;

 private:
  static Result<std::unique_ptr<Session>> Start(int fd, bool client, Config cfg);

  std::shared_ptr<SessionCore> core_;
};

}  // namespace ostrel::yamux

#endif  // OSTREL_INTERNAL_YAMUX_SESSION_H_
