#include "internal/yamux/session.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <queue>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ostrel::yamux {
namespace {

// Frames one write may carry; two iovecs each stays far below IOV_MAX.
constexpr size_t kMaxBatchFrames = 256;
// A large payload reaches its stream in pieces of at most this size, so the
// application can start reading before the whole frame has arrived.
constexpr size_t kMaxPiece = 64 * 1024;
// Payloads up to this size that are already in the read buffer are
// appended to the stream's last chunk.
constexpr size_t kSmallChunk = 16 * 1024;
// Chunks of this capacity are recycled through a small per-session pool:
// allocating and freeing one per frame costs the reader thread more than
// the copy into it.
constexpr size_t kPooledChunk = 65536;
constexpr size_t kMaxPooledChunks = 16;
// Without a frame size limit, this is what "one full frame" means to write
// coalescing.
constexpr size_t kDefaultCoalesceTarget = 65536;
// Answers to the peer (ping acknowledgements, refusals of streams) that may
// wait to be written. At the bound the reader thread stops reading until
// they drain, so a peer that sends pings or SYNs in a loop while reading
// slowly only fills the socket buffers instead of this side's memory.
constexpr size_t kMaxQueuedAnswers = 1024;

Error Errno(const char* op) { return SyscallError(op, errno); }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }
  int get() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Milliseconds from now until t, rounded up, for poll.
int PollTimeout(TimePoint t) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, std::numeric_limits<int>::max()));
}

}  // namespace

// A write its sender waits for: the writer marks it done with the result.
struct Waiter {
  std::condition_variable cv;
  bool done = false;
  Error err;
};

struct OutFrame {
  std::array<char, kHeaderSize> hdr;
  const char* data = nullptr;  // the sender's bytes; it waits until written
  size_t len = 0;
  Waiter* waiter = nullptr;  // nullptr: nobody waits (header-only frames)
  bool answer = false;       // queued by QueueControl
};

// Received bytes not yet read. Bytes [off, len) are readable; the reader
// thread may append into [len, cap) while holding the stream's mutex.
struct Chunk {
  std::unique_ptr<char[]> buf;
  size_t cap = 0;
  size_t len = 0;
  size_t off = 0;
};

// The state of one stream, shared by its handle and its session. The
// session's map holds it until both sides sent FIN, the stream was reset,
// or the session ended.
class StreamCore : public std::enable_shared_from_this<StreamCore> {
 public:
  StreamCore(std::shared_ptr<SessionCore> session, uint32_t id, bool inbound)
      : session_(std::move(session)), id_(id), inbound_(inbound) {}

  uint32_t id() const { return id_; }
  bool inbound() const { return inbound_; }

  Result<size_t> Read(std::span<char> buf);
  Error Write(std::string_view data);
  // Sends FIN unless sent; with read_too, also ends reading. With wait, the
  // FIN is on the connection when it returns.
  Error CloseWrite(bool read_too, bool wait);
  Error Reset();
  void SetDeadlines(std::optional<TimePoint> read, std::optional<TimePoint> write);

 private:
  friend class SessionCore;

  // The window increment to grant now: enough to bring the window back to
  // the maximum, once at least half of it has been consumed; with force,
  // whatever is missing.
  uint64_t WindowIncrementLocked(bool force) const;

  const std::shared_ptr<SessionCore> session_;
  const uint32_t id_;
  const bool inbound_;

  std::mutex write_serial_;  // one Write at a time, so its bytes stay together

  std::mutex mu_;
  std::condition_variable read_cv_;
  std::condition_variable write_cv_;
  std::deque<Chunk> recv_;
  size_t buffered_ = 0;
  // Payload announced by a frame header but not yet in recv_: it still
  // occupies the window.
  uint64_t receiving_ = 0;
  uint64_t recv_window_ = kInitialStreamWindow;  // what the peer may still send
  uint64_t send_window_ = kInitialStreamWindow;  // what we may still send
  bool established_ = false;  // outbound: ACK or RST seen; inbound: ACK sent
  bool local_fin_ = false;
  bool remote_fin_ = false;
  bool read_closed_ = false;
  bool reset_ = false;
  Error session_err_;
  // The buffer a waiting Read offers; the reader thread fills
  // [direct_len_, direct_cap_) while it is claimed, or appends under mu_.
  char* direct_buf_ = nullptr;
  size_t direct_cap_ = 0;
  size_t direct_len_ = 0;
  bool direct_claimed_ = false;
  TimePoint read_deadline_{};
  TimePoint write_deadline_{};
};

class SessionCore : public std::enable_shared_from_this<SessionCore> {
 public:
  SessionCore(int fd, bool client, Config cfg);

  void StartThreads();
  void Join();

  Result<Stream> Open(const Context& ctx);
  Result<Stream> Accept(const Context& ctx);
  Error GoAway();
  Error Close();
  bool IsClosed() const;
  Error Err() const;
  const Context& Done() const { return done_ctx_; }
  Result<Duration> Ping();
  Duration Rtt() const;
  size_t NumStreams() const;

  const Config& cfg() const { return cfg_; }

  // Output. Enqueue adds a frame (data must stay valid until w is done);
  // Flush waits for w, writing on this thread whenever the connection is
  // idle; Kick writes what is queued when the connection is idle, without
  // waiting otherwise; Nudge leaves the writing to the housekeeping thread.
  // QueueControl is for the reader thread, which must never write: the
  // housekeeping thread flushes for it. WaitForAnswerRoom holds the reader
  // thread while kMaxQueuedAnswers of those frames wait.
  Error Enqueue(const FrameHeader& h, const char* data, size_t len, Waiter* w);
  Error Flush(Waiter& w);
  Error SendSync(const FrameHeader& h);
  void Kick();
  void Nudge();
  void QueueControl(const FrameHeader& h);
  void WaitForAnswerRoom();

  void Forget(const StreamCore* s);
  void ScheduleCloseTimeout(const std::shared_ptr<StreamCore>& s);

 private:
  enum class TimerKind { kOpen, kClose, kKeepAlive, kLatencyPing, kPingTimeout };
  struct Timer {
    TimePoint when;
    TimerKind kind;
    uint32_t value = 0;  // the stream ID, or the ping's value
    bool operator>(const Timer& o) const { return when > o.when; }
  };
  enum class PingKind { kUser, kKeepAlive, kLatency };
  struct PendingPing {
    TimePoint sent;
    PingKind kind;
    bool answered = false;
    Duration rtt;
  };

  // Writer.
  void RunWriter(std::unique_lock<std::mutex>& lk, Waiter* mine);
  Error WriteBatch(std::vector<OutFrame>& batch);
  void FailQueueLocked(const Error& err);

  // Reader.
  void ReadLoop();
  Error ReadFrames();
  Error HandleStreamFrame(const FrameHeader& h);
  Error HandleData(const std::shared_ptr<StreamCore>& s, const FrameHeader& h);
  // Data for a stream closed for reading is dropped as it arrives; this
  // grants the peer the window of what was dropped (through the answer
  // queue: the reader thread never writes), once half of it is used up.
  void ReturnDroppedWindow(const std::shared_ptr<StreamCore>& s, uint16_t flags);
  void ApplyFlags(const std::shared_ptr<StreamCore>& s, uint16_t flags, uint32_t window_increment);
  Error HandlePing(const FrameHeader& h);
  Error HandleGoAway(const FrameHeader& h);
  Result<std::shared_ptr<StreamCore>> IncomingStream(uint32_t id);
  std::shared_ptr<StreamCore> Find(uint32_t id);
  Result<size_t> SysRead(iovec* iov, int n);
  Error Fill(size_t need);
  Error ReadPayload(char* dst, size_t n);
  Error Discard(size_t n);

 public:
  // Receive buffers, recycled.
  Chunk TakeChunk(size_t min_cap);
  void ReturnChunk(Chunk c);

 private:

  // Housekeeping.
  void Housekeep();
  void AddTimer(Timer t);
  // The next timer due by now, if any; the earliest deadline otherwise.
  std::optional<Timer> PopDueLocked(TimePoint now, std::optional<TimePoint>* next);
  void FireTimer(const Timer& t);
  uint32_t RegisterPing(PingKind kind);

  void Fail(Error err);
  Error StreamError() const;  // under mu_

  const Config cfg_;
  const bool client_;
  Fd fd_;
  bool kernel_send_timeout_ = false;
  const std::shared_ptr<const Metrics> metrics_;
  const log::Logger log_;
  Context done_ctx_;
  CancelCauseFunc cancel_done_;

  mutable std::mutex mu_;
  std::unordered_map<uint32_t, std::shared_ptr<StreamCore>> streams_;
  std::deque<std::shared_ptr<StreamCore>> accept_q_;
  std::condition_variable accept_cv_;
  uint64_t next_id_;
  size_t inbound_count_ = 0;
  bool closing_ = false;
  bool closed_ = false;
  Error err_;
  bool local_go_away_ = false;
  bool remote_go_away_ = false;
  uint32_t next_ping_ = 0;
  std::unordered_map<uint32_t, PendingPing> pings_;
  std::condition_variable ping_cv_;
  Duration rtt_;

  std::mutex out_mu_;
  std::deque<OutFrame> out_q_;
  std::vector<OutFrame> batch_;  // the current writer's
  size_t out_bytes_ = 0;
  size_t out_answers_ = 0;  // frames of QueueControl in out_q_
  std::condition_variable answer_room_cv_;
  bool writing_ = false;
  Error write_err_;
  bool stopping_ = false;
  std::condition_variable hk_cv_;
  std::condition_variable coalesce_cv_;
  std::condition_variable writer_idle_cv_;
  std::priority_queue<Timer, std::vector<Timer>, std::greater<Timer>> timers_;
  // Every open (close) timer of a session has the same duration, so their
  // deadlines arrive in order: a queue each instead of the heap. They hold
  // only IDs, so short-lived streams do not linger until their timer.
  std::deque<Timer> open_timers_;
  std::deque<Timer> close_timers_;

  std::mutex pool_mu_;
  std::vector<Chunk> pool_;

  // Reader thread only.
  std::unique_ptr<char[]> rbuf_;
  size_t rcap_;
  size_t rpos_ = 0;
  size_t rend_ = 0;

  std::thread reader_;
  std::thread housekeeper_;
};

// ---------------------------------------------------------------------------
// Stream operations.

uint64_t StreamCore::WindowIncrementLocked(bool force) const {
  const uint64_t max = session_->cfg().max_stream_window;
  const uint64_t granted = buffered_ + receiving_ + recv_window_;
  if (granted >= max) return 0;
  const uint64_t delta = max - granted;
  if (!force && delta < max / 2) return 0;
  return delta;
}

Result<size_t> StreamCore::Read(std::span<char> buf) {
  std::unique_lock lk(mu_);
  // While this Read waits with nothing buffered, it offers buf to the
  // reader thread, which then receives payload straight into it instead of
  // into a chunk that would be copied again here.
  bool offered = false;
  for (;;) {
    if (offered && direct_len_ > 0) break;
    if (reset_ || read_closed_ || buffered_ > 0 || remote_fin_ || session_err_ || buf.empty()) break;
    if (read_deadline_ != TimePoint() && Clock::now() >= read_deadline_) break;
    if (!offered && direct_buf_ == nullptr) {
      direct_buf_ = buf.data();
      direct_cap_ = buf.size();
      direct_len_ = 0;
      offered = true;
    }
    if (read_deadline_ == TimePoint()) {
      read_cv_.wait(lk);
    } else {
      read_cv_.wait_until(lk, read_deadline_);
    }
  }
  size_t n = 0;
  if (offered) {
    // The reader thread may be writing into buf right now; it finishes once
    // the payload it claimed for buf has arrived (or the session ends).
    read_cv_.wait(lk, [&] { return !direct_claimed_; });
    n = direct_len_;
    direct_buf_ = nullptr;
    direct_cap_ = direct_len_ = 0;
    read_cv_.notify_all();  // another Read may offer its buffer now
  }
  if (n == 0) {
    if (read_closed_) return std::unexpected(ErrStreamClosed);
    if (reset_) return std::unexpected(ErrStreamReset);
    if (buffered_ == 0) {
      if (remote_fin_) return std::unexpected(ErrEOF);
      if (session_err_) return std::unexpected(session_err_);
      if (buf.empty()) return 0;
      return std::unexpected(ErrTimeout);
    }
    while (n < buf.size() && !recv_.empty()) {
      Chunk& c = recv_.front();
      const size_t k = std::min(c.len - c.off, buf.size() - n);
      std::memcpy(buf.data() + n, c.buf.get() + c.off, k);
      c.off += k;
      n += k;
      if (c.off == c.len) {
        session_->ReturnChunk(std::move(c));
        recv_.pop_front();
      }
    }
    buffered_ -= n;
  }
  uint64_t delta = 0;
  if (!remote_fin_ && !session_err_ && !reset_) delta = WindowIncrementLocked(false);
  if (delta > 0) {
    recv_window_ += delta;
    // Failure means the session is ending; the next Read reports it.
    (void)session_->Enqueue(MakeHeader(FrameType::kWindowUpdate, 0, id_, static_cast<uint32_t>(delta)), nullptr,
                            0, nullptr);
  }
  lk.unlock();
  if (delta > 0) session_->Kick();
  return n;
}

Error StreamCore::Write(std::string_view data) {
  std::lock_guard serial(write_serial_);
  const uint64_t max_frame = session_->cfg().max_frame_size > 0 ? session_->cfg().max_frame_size
                                                                 : std::numeric_limits<uint32_t>::max();
  while (!data.empty()) {
    Waiter w;
    size_t n;
    {
      std::unique_lock lk(mu_);
      for (;;) {
        if (reset_) return ErrStreamReset;
        if (local_fin_) return ErrStreamClosed;
        if (session_err_) return session_err_;
        if (send_window_ > 0) break;
        if (write_deadline_ == TimePoint()) {
          write_cv_.wait(lk);
        } else if (Clock::now() >= write_deadline_) {
          return ErrTimeout;
        } else {
          write_cv_.wait_until(lk, write_deadline_);
        }
      }
      n = static_cast<size_t>(std::min<uint64_t>({data.size(), send_window_, max_frame}));
      send_window_ -= n;
      // Queued under the stream's lock so a FIN or RST can never overtake it.
      if (Error err = session_->Enqueue(MakeHeader(FrameType::kData, 0, id_, static_cast<uint32_t>(n)),
                                        data.data(), n, &w)) {
        return err;
      }
    }
    if (Error err = session_->Flush(w)) return err;
    data.remove_prefix(n);
  }
  return nullptr;
}

Error StreamCore::CloseWrite(bool read_too, bool wait) {
  Waiter w;
  bool credited = false;  // a window update is queued
  bool sent = false;      // the FIN is queued
  bool finished = false;
  Error err;
  {
    std::lock_guard lk(mu_);
    if (read_too && !read_closed_) {
      read_closed_ = true;
      recv_.clear();
      buffered_ = 0;
      read_cv_.notify_all();
      // The peer may still be writing (trailing bytes before its own FIN):
      // what it sends from now on is dropped as it arrives, and the window
      // of the bytes dropped here goes back to it, so that it never stalls
      // on a reader that is gone.
      if (!reset_ && !remote_fin_ && !session_err_) {
        const uint64_t delta = WindowIncrementLocked(false);
        if (delta > 0) {
          recv_window_ += delta;
          credited = !session_->Enqueue(
              MakeHeader(FrameType::kWindowUpdate, 0, id_, static_cast<uint32_t>(delta)), nullptr, 0, nullptr);
        }
      }
    }
    if (reset_ || local_fin_) {
      // Nothing more to send.
    } else if (session_err_) {
      err = session_err_;
    } else {
      local_fin_ = true;
      write_cv_.notify_all();
      err = session_->Enqueue(MakeHeader(FrameType::kWindowUpdate, kFlagFIN, id_, 0), nullptr, 0,
                              wait ? &w : nullptr);
      sent = !err;
      finished = remote_fin_;
    }
  }
  if (sent && wait) {
    err = session_->Flush(w);
  } else if (sent || credited) {
    if (wait) {
      session_->Kick();
    } else {
      session_->Nudge();
    }
  }
  if (finished) {
    session_->Forget(this);
  } else if (sent) {
    session_->ScheduleCloseTimeout(shared_from_this());
  }
  return err;
}

Error StreamCore::Reset() {
  {
    std::lock_guard lk(mu_);
    if (reset_ || session_err_ || (local_fin_ && remote_fin_)) return nullptr;
    reset_ = true;
    recv_.clear();
    buffered_ = 0;
    read_cv_.notify_all();
    write_cv_.notify_all();
    (void)session_->Enqueue(MakeHeader(FrameType::kWindowUpdate, kFlagRST, id_, 0), nullptr, 0, nullptr);
  }
  session_->Kick();
  session_->Forget(this);
  return nullptr;
}

void StreamCore::SetDeadlines(std::optional<TimePoint> read, std::optional<TimePoint> write) {
  std::lock_guard lk(mu_);
  if (read) {
    read_deadline_ = *read;
    read_cv_.notify_all();
  }
  if (write) {
    write_deadline_ = *write;
    write_cv_.notify_all();
  }
}

// ---------------------------------------------------------------------------
// Session: setup and public operations.

SessionCore::SessionCore(int fd, bool client, Config cfg)
    : cfg_(std::move(cfg)),
      client_(client),
      fd_(fd),
      metrics_(cfg_.metrics),
      log_(cfg_.logger),
      next_id_(client ? 1 : 2),
      rcap_(std::max<size_t>(cfg_.read_buffer_size, 64)) {
  rbuf_ = std::make_unique_for_overwrite<char[]>(rcap_);
  // A blocking send bounded by the socket's own timeout costs one system
  // call per write; without it (not a socket), writes poll instead.
  const int64_t us = std::max<int64_t>(cfg_.connection_write_timeout.Microseconds(), 1);
  const timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
  kernel_send_timeout_ = ::setsockopt(fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
  batch_.reserve(kMaxBatchFrames);
  auto [ctx, cancel] = WithCancelCause(Context());
  done_ctx_ = ctx;
  cancel_done_ = cancel;
}

void SessionCore::StartThreads() {
  const TimePoint now = Clock::now();
  if (cfg_.enable_keep_alive) AddTimer({now + cfg_.keep_alive_interval.ToChrono(), TimerKind::kKeepAlive, 0});
  if (cfg_.latency_ping_interval > Duration()) {
    AddTimer({now + cfg_.latency_ping_interval.ToChrono(), TimerKind::kLatencyPing, 0});
  }
  reader_ = std::thread([this] { ReadLoop(); });
  housekeeper_ = std::thread([this] { Housekeep(); });
}

void SessionCore::Join() {
  // Whoever ended the session may still be on its way to shutting the
  // socket down.
  done_ctx_.Wait();
  if (reader_.joinable()) reader_.join();
  if (housekeeper_.joinable()) housekeeper_.join();
  {
    // An application thread may still be inside a write that is failing.
    std::unique_lock lk(out_mu_);
    writer_idle_cv_.wait(lk, [&] { return !writing_; });
  }
  // Nothing touches the socket once the threads are gone and the writers
  // see the session's error, so it can go now rather than with the last
  // stream handle.
  fd_.Reset();
}

Error SessionCore::StreamError() const {
  if (Is(err_, ErrSessionShutdown)) return err_;
  return Errorf("%w: %w", ErrSessionShutdown, err_);
}

Result<Stream> SessionCore::Open(const Context& ctx) {
  if (Error err = ctx.Err()) return std::unexpected(err);
  std::shared_ptr<StreamCore> s;
  Waiter w;
  Error err;
  {
    // The SYN is queued under the same lock that assigns the ID, so SYNs go
    // out in ID order.
    std::lock_guard lk(mu_);
    if (closed_) return std::unexpected(StreamError());
    if (remote_go_away_) return std::unexpected(ErrRemoteGoAway);
    if (next_id_ > std::numeric_limits<uint32_t>::max()) return std::unexpected(ErrStreamsExhausted);
    const auto id = static_cast<uint32_t>(next_id_);
    next_id_ += 2;
    s = std::make_shared<StreamCore>(shared_from_this(), id, false);
    streams_.emplace(id, s);
    std::lock_guard slk(s->mu_);
    // The SYN already grants the window above the initial one.
    const uint64_t delta = s->WindowIncrementLocked(true);
    s->recv_window_ += delta;
    err = Enqueue(MakeHeader(FrameType::kWindowUpdate, kFlagSYN, id, static_cast<uint32_t>(delta)), nullptr, 0, &w);
  }
  if (!err) err = Flush(w);
  if (err) {
    Forget(s.get());
    return std::unexpected(err);
  }
  if (cfg_.stream_open_timeout > Duration()) {
    AddTimer({Clock::now() + cfg_.stream_open_timeout.ToChrono(), TimerKind::kOpen, s->id()});
  }
  return Stream(std::move(s));
}

Result<Stream> SessionCore::Accept(const Context& ctx) {
  ContextCallback wake = ctx.OnDone([this] {
    std::lock_guard lk(mu_);
    accept_cv_.notify_all();
  });
  std::shared_ptr<StreamCore> s;
  {
    std::unique_lock lk(mu_);
    accept_cv_.wait(lk, [&] { return closed_ || !accept_q_.empty() || ctx.Done(); });
    if (closed_) return std::unexpected(StreamError());
    if (Error err = ctx.Err()) return std::unexpected(err);
    s = std::move(accept_q_.front());
    accept_q_.pop_front();
  }
  Waiter w;
  Error err;
  {
    std::lock_guard lk(s->mu_);
    if (s->reset_) return Stream(std::move(s));
    s->established_ = true;
    const uint64_t delta = s->WindowIncrementLocked(true);
    s->recv_window_ += delta;
    err = Enqueue(MakeHeader(FrameType::kWindowUpdate, kFlagACK, s->id(), static_cast<uint32_t>(delta)), nullptr,
                  0, &w);
  }
  if (!err) err = Flush(w);
  if (err) return std::unexpected(err);
  return Stream(std::move(s));
}

Error SessionCore::GoAway() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return StreamError();
    local_go_away_ = true;
  }
  return SendSync(MakeHeader(FrameType::kGoAway, 0, 0, kGoAwayNormal));
}

Error SessionCore::Close() {
  {
    std::lock_guard lk(mu_);
    if (closed_ || closing_) return nullptr;
    closing_ = true;
  }
  // The peer learns that the end is deliberate; if even that cannot be
  // written, the connection is lost anyway.
  (void)SendSync(MakeHeader(FrameType::kGoAway, 0, 0, kGoAwayNormal));
  Fail(ErrSessionShutdown);
  return nullptr;
}

bool SessionCore::IsClosed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

Error SessionCore::Err() const {
  std::lock_guard lk(mu_);
  return err_;
}

Duration SessionCore::Rtt() const {
  std::lock_guard lk(mu_);
  return rtt_;
}

size_t SessionCore::NumStreams() const {
  std::lock_guard lk(mu_);
  return streams_.size();
}

uint32_t SessionCore::RegisterPing(PingKind kind) {
  std::lock_guard lk(mu_);
  const uint32_t v = next_ping_++;
  pings_[v] = PendingPing{Clock::now(), kind, false, Duration()};
  return v;
}

Result<Duration> SessionCore::Ping() {
  if (IsClosed()) {
    std::lock_guard lk(mu_);
    return std::unexpected(StreamError());
  }
  const uint32_t v = RegisterPing(PingKind::kUser);
  const TimePoint deadline = Clock::now() + cfg_.connection_write_timeout.ToChrono();
  Error err = SendSync(MakeHeader(FrameType::kPing, kFlagSYN, 0, v));
  std::unique_lock lk(mu_);
  if (!err) {
    ping_cv_.wait_until(lk, deadline, [&] { return closed_ || pings_[v].answered; });
    if (pings_[v].answered) {
      const Duration rtt = pings_[v].rtt;
      pings_.erase(v);
      return rtt;
    }
    err = closed_ ? StreamError() : ErrTimeout;
  }
  pings_.erase(v);
  return std::unexpected(err);
}

void SessionCore::Forget(const StreamCore* s) {
  std::lock_guard lk(mu_);
  auto it = streams_.find(s->id());
  if (it == streams_.end() || it->second.get() != s) return;
  if (s->inbound()) --inbound_count_;
  streams_.erase(it);
  std::erase_if(accept_q_, [&](const auto& q) { return q.get() == s; });
}

void SessionCore::ScheduleCloseTimeout(const std::shared_ptr<StreamCore>& s) {
  if (cfg_.stream_close_timeout <= Duration()) return;
  AddTimer({Clock::now() + cfg_.stream_close_timeout.ToChrono(), TimerKind::kClose, s->id()});
}

void SessionCore::Fail(Error err) {
  std::vector<std::shared_ptr<StreamCore>> streams;
  Error stream_err;
  bool expected;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    // A local Close, or a hang-up announced by the peer's Go Away.
    expected = Is(err, ErrSessionShutdown) || (err == ErrConnectionClosed && remote_go_away_);
    err_ = err;
    stream_err = StreamError();
    streams.reserve(streams_.size());
    for (auto& [id, s] : streams_) streams.push_back(std::move(s));
    streams_.clear();
    accept_q_.clear();
    inbound_count_ = 0;
    accept_cv_.notify_all();
    ping_cv_.notify_all();
  }
  if (!expected) log_.WithError(err).Info("yamux session ended");
  {
    // Before the shutdown, so a writer that fails on the dead socket
    // reports the session's error rather than its own.
    std::lock_guard lk(out_mu_);
    write_err_ = stream_err;
    stopping_ = true;
    FailQueueLocked(stream_err);
    hk_cv_.notify_all();
    coalesce_cv_.notify_all();
  }
  ::shutdown(fd_.get(), SHUT_RDWR);
  for (auto& s : streams) {
    std::lock_guard lk(s->mu_);
    s->session_err_ = stream_err;
    s->read_cv_.notify_all();
    s->write_cv_.notify_all();
  }
  cancel_done_(err);
}

// ---------------------------------------------------------------------------
// Output.

Error SessionCore::Enqueue(const FrameHeader& h, const char* data, size_t len, Waiter* w) {
  OutFrame f;
  EncodeHeader(h, f.hdr.data());
  f.data = data;
  f.len = len;
  f.waiter = w;
  std::lock_guard lk(out_mu_);
  if (write_err_) return write_err_;
  out_q_.push_back(f);
  out_bytes_ += kHeaderSize + len;
  return nullptr;
}

Error SessionCore::Flush(Waiter& w) {
  std::unique_lock lk(out_mu_);
  while (!w.done) {
    if (!writing_) {
      writing_ = true;
      RunWriter(lk, &w);
    } else {
      w.cv.wait(lk);
    }
  }
  return w.err;
}

Error SessionCore::SendSync(const FrameHeader& h) {
  Waiter w;
  if (Error err = Enqueue(h, nullptr, 0, &w)) return err;
  return Flush(w);
}

void SessionCore::Kick() {
  std::unique_lock lk(out_mu_);
  if (writing_ || out_q_.empty() || write_err_) return;
  writing_ = true;
  RunWriter(lk, nullptr);
}

void SessionCore::Nudge() {
  std::lock_guard lk(out_mu_);
  if (!writing_ && !out_q_.empty()) hk_cv_.notify_one();
}

void SessionCore::QueueControl(const FrameHeader& h) {
  OutFrame f;
  EncodeHeader(h, f.hdr.data());
  std::lock_guard lk(out_mu_);
  if (write_err_) return;
  f.answer = true;
  out_q_.push_back(f);
  out_bytes_ += kHeaderSize;
  ++out_answers_;
  if (!writing_) hk_cv_.notify_one();
}

void SessionCore::WaitForAnswerRoom() {
  std::unique_lock lk(out_mu_);
  answer_room_cv_.wait(lk, [&] { return out_answers_ < kMaxQueuedAnswers || write_err_ || stopping_; });
}

void SessionCore::FailQueueLocked(const Error& err) {
  for (OutFrame& f : out_q_) {
    if (f.waiter == nullptr) continue;
    f.waiter->done = true;
    f.waiter->err = err;
    f.waiter->cv.notify_one();
  }
  out_q_.clear();
  out_bytes_ = 0;
  out_answers_ = 0;
  answer_room_cv_.notify_all();
}

// Called with out_mu_ held and writing_ set by the caller: this thread owns
// the connection's write side. Writes batches until mine is done (a single
// batch without mine), then hands the connection on to whoever waits next.
void SessionCore::RunWriter(std::unique_lock<std::mutex>& lk, Waiter* mine) {
  std::vector<OutFrame>& batch = batch_;
  const size_t coalesce_target = cfg_.max_frame_size > 0 ? cfg_.max_frame_size : kDefaultCoalesceTarget;
  Error failed;
  for (;;) {
    if (write_err_) {
      FailQueueLocked(write_err_);
      break;
    }
    if (out_q_.empty()) break;
    if (cfg_.write_coalesce_delay > Duration() && out_bytes_ < coalesce_target) {
      // Let more frames join this write (once); woken early only by
      // shutdown.
      coalesce_cv_.wait_for(lk, cfg_.write_coalesce_delay.ToChrono());
      if (write_err_ || out_q_.empty()) continue;
    }
    const bool answers_full = out_answers_ >= kMaxQueuedAnswers;
    while (!out_q_.empty() && batch.size() < kMaxBatchFrames) {
      out_bytes_ -= kHeaderSize + out_q_.front().len;
      if (out_q_.front().answer) --out_answers_;
      batch.push_back(out_q_.front());
      out_q_.pop_front();
    }
    if (answers_full && out_answers_ < kMaxQueuedAnswers) answer_room_cv_.notify_all();
    lk.unlock();
    Error err = WriteBatch(batch);
    lk.lock();
    if (err) {
      // The connection is unusable now (a frame may be cut in half): the
      // session ends with this error, and every sender sees it as such.
      failed = err;
      if (!write_err_) write_err_ = Errorf("%w: %w", ErrSessionShutdown, err);
      err = write_err_;
    }
    for (OutFrame& f : batch) {
      if (f.waiter == nullptr) continue;
      f.waiter->done = true;
      f.waiter->err = err;
      if (f.waiter != mine) f.waiter->cv.notify_one();
    }
    batch.clear();
    if (err) {
      FailQueueLocked(err);
      break;
    }
    if (mine == nullptr || mine->done) break;
  }
  writing_ = false;
  if (stopping_) writer_idle_cv_.notify_all();
  if (!out_q_.empty()) {
    if (out_q_.front().waiter != nullptr) {
      out_q_.front().waiter->cv.notify_one();
    } else {
      hk_cv_.notify_one();
    }
  }
  if (failed) {
    lk.unlock();
    Fail(failed);
    lk.lock();
  }
}

Error SessionCore::WriteBatch(std::vector<OutFrame>& batch) {
  std::array<iovec, 2 * kMaxBatchFrames> iov;
  size_t n = 0;
  for (OutFrame& f : batch) {
    iov[n++] = {f.hdr.data(), kHeaderSize};
    if (f.len > 0) iov[n++] = {const_cast<char*>(f.data), f.len};
  }
  size_t first = 0;
  TimePoint deadline = Clock::now() + cfg_.connection_write_timeout.ToChrono();
  while (first < n) {
    msghdr msg{};
    msg.msg_iov = &iov[first];
    msg.msg_iovlen = n - first;
    const ssize_t w = ::sendmsg(fd_.get(), &msg, MSG_NOSIGNAL | (kernel_send_timeout_ ? 0 : MSG_DONTWAIT));
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Errno("write");
      if (kernel_send_timeout_) {
        // The kernel waited the whole timeout without taking a byte.
        if (Clock::now() >= deadline) return ErrConnectionWriteTimeout;
        continue;
      }
      pollfd p{fd_.get(), POLLOUT, 0};
      const int r = ::poll(&p, 1, PollTimeout(deadline));
      if (r < 0 && errno != EINTR) return Errno("poll");
      if (r == 0 && Clock::now() >= deadline) return ErrConnectionWriteTimeout;
      continue;
    }
    if (metrics_) metrics_->ObserveWrite(static_cast<size_t>(w));
    // Progress restarts the clock: the timeout bounds a stall, not a size.
    deadline = Clock::now() + cfg_.connection_write_timeout.ToChrono();
    auto left = static_cast<size_t>(w);
    while (first < n && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    if (left > 0) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Input.

Result<size_t> SessionCore::SysRead(iovec* iov, int n) {
  for (;;) {
    const ssize_t r = ::readv(fd_.get(), iov, n);
    if (r > 0) {
      if (metrics_) metrics_->ObserveRead(static_cast<size_t>(r));
      return static_cast<size_t>(r);
    }
    if (r == 0) return std::unexpected(ErrEOF);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(Errno("read"));
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return std::unexpected(Errno("poll"));
  }
}

Error SessionCore::Fill(size_t need) {
  while (rend_ - rpos_ < need) {
    if (rpos_ > 0) {
      std::memmove(rbuf_.get(), rbuf_.get() + rpos_, rend_ - rpos_);
      rend_ -= rpos_;
      rpos_ = 0;
    }
    iovec iov{rbuf_.get() + rend_, rcap_ - rend_};
    auto r = SysRead(&iov, 1);
    if (!r) return r.error();
    rend_ += *r;
  }
  return nullptr;
}

// Reads n payload bytes into dst. What is not yet buffered is read straight
// into dst, together with whatever follows into the (then empty) buffer.
Error SessionCore::ReadPayload(char* dst, size_t n) {
  size_t got = std::min(rend_ - rpos_, n);
  std::memcpy(dst, rbuf_.get() + rpos_, got);
  rpos_ += got;
  while (got < n) {
    rpos_ = rend_ = 0;
    iovec iov[2] = {{dst + got, n - got}, {rbuf_.get(), rcap_}};
    auto r = SysRead(iov, 2);
    if (!r) return r.error();
    if (*r <= n - got) {
      got += *r;
    } else {
      rend_ = *r - (n - got);
      got = n;
    }
  }
  return nullptr;
}

Error SessionCore::Discard(size_t n) {
  while (n > 0) {
    if (rpos_ == rend_) {
      rpos_ = rend_ = 0;
      if (Error err = Fill(1)) return err;
    }
    const size_t k = std::min(rend_ - rpos_, n);
    rpos_ += k;
    n -= k;
  }
  return nullptr;
}

void SessionCore::ReadLoop() {
  Error err = ReadFrames();
  if (err == ErrEOF) err = ErrConnectionClosed;
  if (Is(err, ErrProtocol)) {
    log_.WithError(err).Info("yamux peer broke the protocol, sending Go Away");
    // This thread is done reading, so it may block on the write; the write
    // timeout bounds it.
    (void)SendSync(MakeHeader(FrameType::kGoAway, 0, 0, kGoAwayProtocolError));
  }
  Fail(err);
}

Error SessionCore::ReadFrames() {
  for (;;) {
    WaitForAnswerRoom();
    if (Error err = Fill(kHeaderSize)) return err;
    const FrameHeader h = DecodeHeader(rbuf_.get() + rpos_);
    rpos_ += kHeaderSize;
    if (h.version != kProtocolVersion) return Errorf("%w: unsupported version %d", ErrProtocol, h.version);
    Error err;
    switch (static_cast<FrameType>(h.type)) {
      case FrameType::kData:
      case FrameType::kWindowUpdate:
        err = HandleStreamFrame(h);
        break;
      case FrameType::kPing:
        err = HandlePing(h);
        break;
      case FrameType::kGoAway:
        err = HandleGoAway(h);
        break;
      default:
        return Errorf("%w: unknown frame type %d", ErrProtocol, h.type);
    }
    if (err) return err;
  }
}

std::shared_ptr<StreamCore> SessionCore::Find(uint32_t id) {
  std::lock_guard lk(mu_);
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

Result<std::shared_ptr<StreamCore>> SessionCore::IncomingStream(uint32_t id) {
  const char* refusal = nullptr;
  std::shared_ptr<StreamCore> s;
  {
    std::lock_guard lk(mu_);
    if (closed_) return nullptr;
    // Each side opens IDs of its own parity, so a peer's SYN on one of ours
    // would collide with our streams.
    if (id == 0 || (id % 2 == 1) == client_) {
      return std::unexpected(Errorf("%w: SYN for stream %d, which the peer may not open", ErrProtocol, id));
    }
    if (streams_.contains(id)) {
      return std::unexpected(Errorf("%w: SYN for stream %d, which is already open", ErrProtocol, id));
    }
    if (local_go_away_) {
      refusal = "going away";
    } else if (accept_q_.size() >= static_cast<size_t>(cfg_.accept_backlog)) {
      refusal = "accept backlog full";
    } else if (cfg_.max_incoming_streams > 0 &&
               inbound_count_ >= static_cast<size_t>(cfg_.max_incoming_streams)) {
      refusal = "too many incoming streams";
    } else {
      s = std::make_shared<StreamCore>(shared_from_this(), id, true);
      streams_.emplace(id, s);
      ++inbound_count_;
      accept_q_.push_back(s);
      accept_cv_.notify_one();
    }
  }
  if (refusal != nullptr) {
    log_.WithField("stream_id", id).WithField("reason", refusal).Info("yamux refusing incoming stream");
    QueueControl(MakeHeader(FrameType::kWindowUpdate, kFlagRST, id, 0));
  }
  return s;
}

Error SessionCore::HandleStreamFrame(const FrameHeader& h) {
  const bool data = static_cast<FrameType>(h.type) == FrameType::kData;
  std::shared_ptr<StreamCore> s;
  if (h.flags & kFlagSYN) {
    auto r = IncomingStream(h.stream_id);
    if (!r) return r.error();
    s = std::move(*r);
  } else {
    s = Find(h.stream_id);
  }
  if (s == nullptr) {
    // Refused, reset or forgotten: the frame means nothing any more.
    return data ? Discard(h.length) : nullptr;
  }
  if (data) {
    if (Error err = HandleData(s, h)) return err;
    ApplyFlags(s, h.flags, 0);
  } else {
    ApplyFlags(s, h.flags, h.length);
  }
  return nullptr;
}

Error SessionCore::HandleData(const std::shared_ptr<StreamCore>& s, const FrameHeader& h) {
  bool drop;
  {
    std::lock_guard lk(s->mu_);
    if (h.length > s->recv_window_) {
      return Errorf("%w: %d bytes of data on stream %d exceed its window of %d", ErrProtocol, h.length, h.stream_id,
                    s->recv_window_);
    }
    s->recv_window_ -= h.length;
    s->receiving_ += h.length;
    drop = s->reset_ || s->read_closed_ || s->remote_fin_ || s->session_err_;
  }
  if (drop) {
    {
      std::lock_guard lk(s->mu_);
      s->receiving_ -= h.length;
    }
    if (Error err = Discard(h.length)) return err;
    ReturnDroppedWindow(s, h.flags);
    return nullptr;
  }
  size_t left = h.length;
  while (left > 0) {
    size_t piece = std::min(left, kMaxPiece);
    const bool in_buffer = piece <= kSmallChunk && rend_ - rpos_ >= piece;
    char* direct = nullptr;
    bool wake = false;
    {
      std::lock_guard lk(s->mu_);
      const bool open = !s->reset_ && !s->read_closed_;
      if (open && s->direct_buf_ != nullptr && s->buffered_ == 0 && s->direct_len_ < s->direct_cap_) {
        // A Read is waiting with an empty buffer: payload goes straight to it.
        piece = std::min(piece, s->direct_cap_ - s->direct_len_);
        if (rend_ - rpos_ >= piece) {
          std::memcpy(s->direct_buf_ + s->direct_len_, rbuf_.get() + rpos_, piece);
          rpos_ += piece;
          s->direct_len_ += piece;
          s->receiving_ -= piece;
          wake = true;
        } else {
          direct = s->direct_buf_ + s->direct_len_;
          s->direct_claimed_ = true;
        }
      } else if (in_buffer) {
        // Already buffered and small: copy it into the stream's last chunk.
        s->receiving_ -= piece;
        if (open) {
          if (s->recv_.empty() || s->recv_.back().cap - s->recv_.back().len < piece) {
            s->recv_.push_back(TakeChunk(kSmallChunk));
          }
          Chunk& c = s->recv_.back();
          std::memcpy(c.buf.get() + c.len, rbuf_.get() + rpos_, piece);
          c.len += piece;
          s->buffered_ += piece;
          wake = true;
        }
        rpos_ += piece;
      }
    }
    if (direct != nullptr) {
      Error err = ReadPayload(direct, piece);
      {
        std::lock_guard lk(s->mu_);
        s->direct_claimed_ = false;
        s->receiving_ -= piece;
        if (!err) s->direct_len_ += piece;
      }
      s->read_cv_.notify_all();
      if (err) return err;
    } else if (!in_buffer && !wake) {
      Chunk c = TakeChunk(piece);
      if (Error err = ReadPayload(c.buf.get(), piece)) return err;
      c.len = piece;
      std::lock_guard lk(s->mu_);
      s->receiving_ -= piece;
      if (!s->reset_ && !s->read_closed_) {
        s->recv_.push_back(std::move(c));
        s->buffered_ += piece;
        wake = true;
      }
    }
    // Outside the lock, so the woken Read does not run into it.
    if (wake) s->read_cv_.notify_all();
    left -= piece;
  }
  // The stream may have been closed for reading while the payload arrived.
  ReturnDroppedWindow(s, h.flags);
  return nullptr;
}

void SessionCore::ReturnDroppedWindow(const std::shared_ptr<StreamCore>& s, uint16_t flags) {
  // A frame that ends the peer's writing ends the stream's need of a window.
  if (flags & (kFlagFIN | kFlagRST)) return;
  std::lock_guard lk(s->mu_);
  if (!s->read_closed_ || s->reset_ || s->remote_fin_ || s->session_err_) return;
  const uint64_t delta = s->WindowIncrementLocked(false);
  if (delta == 0) return;
  s->recv_window_ += delta;
  // Under the stream's lock, so that it never follows the stream's RST.
  QueueControl(MakeHeader(FrameType::kWindowUpdate, 0, s->id(), static_cast<uint32_t>(delta)));
}

Chunk SessionCore::TakeChunk(size_t min_cap) {
  {
    std::lock_guard lk(pool_mu_);
    if (!pool_.empty() && pool_.back().cap >= min_cap) {
      Chunk c = std::move(pool_.back());
      pool_.pop_back();
      c.len = c.off = 0;
      return c;
    }
  }
  Chunk c;
  c.cap = std::max(min_cap, kPooledChunk);
  c.buf = std::make_unique_for_overwrite<char[]>(c.cap);
  return c;
}

void SessionCore::ReturnChunk(Chunk c) {
  if (c.cap != kPooledChunk) return;
  std::lock_guard lk(pool_mu_);
  if (pool_.size() < kMaxPooledChunks) pool_.push_back(std::move(c));
}

void SessionCore::ApplyFlags(const std::shared_ptr<StreamCore>& s, uint16_t flags, uint32_t window_increment) {
  bool finished = false;
  {
    std::lock_guard lk(s->mu_);
    if (window_increment > 0) {
      s->send_window_ += window_increment;
      s->write_cv_.notify_all();
    }
    if (flags & (kFlagACK | kFlagRST)) s->established_ = true;
    if ((flags & kFlagFIN) && !s->remote_fin_) {
      s->remote_fin_ = true;
      s->read_cv_.notify_all();
      finished = s->local_fin_;
    }
    if ((flags & kFlagRST) && !s->reset_) {
      s->reset_ = true;
      s->recv_.clear();
      s->buffered_ = 0;
      s->read_cv_.notify_all();
      s->write_cv_.notify_all();
      finished = true;
    }
  }
  if (finished) Forget(s.get());
}

Error SessionCore::HandlePing(const FrameHeader& h) {
  if (h.flags & kFlagSYN) {
    QueueControl(MakeHeader(FrameType::kPing, kFlagACK, 0, h.length));
    return nullptr;
  }
  if (!(h.flags & kFlagACK)) return nullptr;
  std::lock_guard lk(mu_);
  auto it = pings_.find(h.length);
  if (it == pings_.end() || it->second.answered) return nullptr;
  it->second.answered = true;
  it->second.rtt = Duration(Clock::now() - it->second.sent);
  if (it->second.kind == PingKind::kUser) {
    ping_cv_.notify_all();
  } else {
    if (it->second.kind == PingKind::kLatency) rtt_ = it->second.rtt;
    pings_.erase(it);
  }
  return nullptr;
}

Error SessionCore::HandleGoAway(const FrameHeader& h) {
  switch (h.length) {
    case kGoAwayNormal: {
      std::lock_guard lk(mu_);
      remote_go_away_ = true;
      return nullptr;
    }
    case kGoAwayProtocolError:
      return Errorf("%w: Go Away with protocol error", ErrRemoteError);
    case kGoAwayInternalError:
      return Errorf("%w: Go Away with internal error", ErrRemoteError);
    default:
      return Errorf("%w: Go Away with reason %d", ErrRemoteError, h.length);
  }
}

// ---------------------------------------------------------------------------
// Housekeeping: flushing for the reader thread, and timers.

void SessionCore::AddTimer(Timer t) {
  std::lock_guard lk(out_mu_);
  if (stopping_) return;
  switch (t.kind) {
    case TimerKind::kOpen:
      open_timers_.push_back(t);
      break;
    case TimerKind::kClose:
      close_timers_.push_back(t);
      break;
    default:
      timers_.push(t);
  }
  hk_cv_.notify_one();
}

std::optional<SessionCore::Timer> SessionCore::PopDueLocked(TimePoint now, std::optional<TimePoint>* next) {
  std::deque<Timer>* queue = nullptr;
  const Timer* earliest = nullptr;
  if (!timers_.empty()) earliest = &timers_.top();
  for (auto* q : {&open_timers_, &close_timers_}) {
    if (!q->empty() && (earliest == nullptr || q->front().when < earliest->when)) {
      earliest = &q->front();
      queue = q;
    }
  }
  if (earliest == nullptr) {
    *next = std::nullopt;
    return std::nullopt;
  }
  if (earliest->when > now) {
    *next = earliest->when;
    return std::nullopt;
  }
  Timer t = *earliest;
  if (queue != nullptr) {
    queue->pop_front();
  } else {
    timers_.pop();
  }
  return t;
}

void SessionCore::Housekeep() {
  std::unique_lock lk(out_mu_);
  while (!stopping_) {
    if (!writing_ && !out_q_.empty() && !write_err_) {
      writing_ = true;
      RunWriter(lk, nullptr);
      continue;
    }
    std::optional<TimePoint> next;
    if (auto t = PopDueLocked(Clock::now(), &next)) {
      lk.unlock();
      FireTimer(*t);
      lk.lock();
      continue;
    }
    if (next) {
      hk_cv_.wait_until(lk, *next);
    } else {
      hk_cv_.wait(lk);
    }
  }
}

void SessionCore::FireTimer(const Timer& t) {
  const TimePoint now = Clock::now();
  switch (t.kind) {
    case TimerKind::kOpen: {
      auto s = Find(t.value);
      if (s == nullptr) return;
      {
        std::lock_guard lk(s->mu_);
        if (s->established_ || s->reset_ || s->session_err_) return;
      }
      log_.WithField("stream_id", t.value).Info("yamux stream open not acknowledged, ending session");
      Fail(Errorf("%w: stream %d", ErrStreamOpenTimeout, t.value));
      return;
    }
    case TimerKind::kClose: {
      // Streams still known after their close timeout are waiting for the
      // peer's FIN: a stream with both FINs is forgotten at once.
      auto s = Find(t.value);
      if (s == nullptr) return;
      {
        std::lock_guard lk(s->mu_);
        if (s->remote_fin_ || s->reset_ || s->session_err_) return;
        s->reset_ = true;
        s->recv_.clear();
        s->buffered_ = 0;
        s->read_cv_.notify_all();
        s->write_cv_.notify_all();
      }
      log_.WithField("stream_id", t.value).Info("yamux stream got no FIN in time, resetting it");
      QueueControl(MakeHeader(FrameType::kWindowUpdate, kFlagRST, t.value, 0));
      Forget(s.get());
      return;
    }
    case TimerKind::kKeepAlive:
    case TimerKind::kLatencyPing: {
      const bool keep_alive = t.kind == TimerKind::kKeepAlive;
      const uint32_t v = RegisterPing(keep_alive ? PingKind::kKeepAlive : PingKind::kLatency);
      QueueControl(MakeHeader(FrameType::kPing, kFlagSYN, 0, v));
      AddTimer({now + cfg_.connection_write_timeout.ToChrono(), TimerKind::kPingTimeout, v});
      const Duration every = keep_alive ? cfg_.keep_alive_interval : cfg_.latency_ping_interval;
      AddTimer({now + every.ToChrono(), t.kind, 0});
      return;
    }
    case TimerKind::kPingTimeout: {
      bool keep_alive_failed = false;
      {
        std::lock_guard lk(mu_);
        auto it = pings_.find(t.value);
        if (it == pings_.end() || it->second.kind == PingKind::kUser) return;
        keep_alive_failed = it->second.kind == PingKind::kKeepAlive;
        pings_.erase(it);
      }
      if (keep_alive_failed) {
        log_.Info("yamux keep-alive ping not answered, ending session");
        Fail(ErrKeepAliveTimeout);
      }
      return;
    }
  }
}

// ---------------------------------------------------------------------------
// Public handles.

Config AlternativeConfig() {
  Config c;
  c.stream_open_timeout = Duration();
  c.stream_close_timeout = Duration();
  c.latency_ping_interval = 30 * kSecond;
  c.max_incoming_streams = 1000;
  c.max_frame_size = 65536;
  c.read_buffer_size = 4096;
  c.write_coalesce_delay = 100 * kMicrosecond;
  return c;
}

Stream::Stream(std::shared_ptr<StreamCore> core) : core_(std::move(core)) {}

Stream& Stream::operator=(Stream&& other) noexcept {
  if (this != &other) {
    if (core_) (void)core_->CloseWrite(true, false);
    core_ = std::move(other.core_);
  }
  return *this;
}

Stream::~Stream() {
  if (core_) (void)core_->CloseWrite(true, false);
}

uint32_t Stream::id() const { return core_->id(); }
Result<size_t> Stream::Read(std::span<char> buf) { return core_->Read(buf); }
Error Stream::Write(std::string_view data) { return core_->Write(data); }
Error Stream::CloseWrite() { return core_->CloseWrite(false, true); }
Error Stream::Close() { return core_->CloseWrite(true, true); }
Error Stream::Reset() { return core_->Reset(); }
void Stream::SetDeadline(TimePoint t) { core_->SetDeadlines(t, t); }
void Stream::SetReadDeadline(TimePoint t) { core_->SetDeadlines(t, std::nullopt); }
void Stream::SetWriteDeadline(TimePoint t) { core_->SetDeadlines(std::nullopt, t); }

namespace {

Error Validate(const Config& cfg) {
  if (cfg.accept_backlog <= 0) return Errorf("accept backlog must be positive, not %d", cfg.accept_backlog);
  if (cfg.max_stream_window < kInitialStreamWindow) {
    return Errorf("max stream window must be at least %d bytes, not %d", kInitialStreamWindow,
                  cfg.max_stream_window);
  }
  if (cfg.connection_write_timeout <= Duration()) {
    return Errorf("connection write timeout must be positive, not %v", cfg.connection_write_timeout);
  }
  if (cfg.enable_keep_alive && cfg.keep_alive_interval <= Duration()) {
    return Errorf("keep-alive interval must be positive, not %v", cfg.keep_alive_interval);
  }
  if (cfg.stream_open_timeout < Duration() || cfg.stream_close_timeout < Duration() ||
      cfg.latency_ping_interval < Duration() || cfg.write_coalesce_delay < Duration()) {
    return NewError("yamux durations must not be negative");
  }
  if (cfg.max_incoming_streams < 0) return NewError("max incoming streams must not be negative");
  return nullptr;
}

}  // namespace

Result<std::unique_ptr<Session>> Session::Client(int fd, Config cfg) { return Start(fd, true, std::move(cfg)); }
Result<std::unique_ptr<Session>> Session::Server(int fd, Config cfg) { return Start(fd, false, std::move(cfg)); }

Result<std::unique_ptr<Session>> Session::Start(int fd, bool client, Config cfg) {
  Fd owned(fd);
  if (Error err = Validate(cfg)) return std::unexpected(err);
  // Reads and writes block in the kernel (shutdown wakes them); the socket's
  // send timeout bounds the writes.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) return std::unexpected(Errno("fcntl"));
  auto core = std::make_shared<SessionCore>(fd, client, std::move(cfg));
  (void)owned.Release();
  core->StartThreads();
  return std::make_unique<Session>(Private(), std::move(core));
}

Session::~Session() {
  (void)core_->Close();
  core_->Join();
}

Result<Stream> Session::OpenStream(const Context& ctx) { return core_->Open(ctx); }
Result<Stream> Session::AcceptStream(const Context& ctx) { return core_->Accept(ctx); }
Error Session::GoAway() { return core_->GoAway(); }
Error Session::Close() { return core_->Close(); }
bool Session::IsClosed() const { return core_->IsClosed(); }
Error Session::Err() const { return core_->Err(); }
const Context& Session::Done() const { return core_->Done(); }
Result<Duration> Session::Ping() { return core_->Ping(); }
Duration Session::Rtt() const { return core_->Rtt(); }
size_t Session::NumStreams() const { return core_->NumStreams(); }

}  // namespace ostrel::yamux
