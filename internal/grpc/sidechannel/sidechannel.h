// Sidechannels: a raw byte stream that belongs to one RPC and runs beside it
// on the caller's backchannel session, for bulk data that need not be cut
// into messages.
//
// The caller registers a waiter and sends its ID in the call's metadata
// ("ostrel-sidechannel-id"). The handler opens a stream on the caller's
// session, writes "sidechannel" and the ID (8 bytes, big-endian) and reads
// "ok"; the stream then reaches the waiter, whose callback runs with it.
// Data from the caller is framed as pkt-lines and ends with a flush packet
// "0000"; data from the handler is raw and ends when the handler closes.
//
// Thread safety: the registry may be used from any thread; a connection
// belongs to one reader and one writer.
#ifndef OSTREL_INTERNAL_GRPC_SIDECHANNEL_SIDECHANNEL_H_
#define OSTREL_INTERNAL_GRPC_SIDECHANNEL_SIDECHANNEL_H_

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/base/scanner.h"
#include "internal/git/pktline/pktline.h"
#include "internal/grpc/backchannel/backchannel.h"
#include "internal/grpc/rpc/client.h"
#include "internal/log/logger.h"
#include "internal/yamux/session.h"

namespace ostrel::sidechannel {

inline constexpr char kMagic[] = "sidechannel";
inline constexpr char kMetadataKey[] = "ostrel-sidechannel-id";
// The largest payload of one packet (a packet of 65520 bytes).
inline constexpr size_t kMaxPayload = pktline::MaxPktSize - 4;

inline const Error ErrCallbackDidNotRun = NewError("sidechannel: callback de-registered without having run");

// A failure of the opening steps that the handler may retry.
class RetryableError final : public ErrorNode {
 public:
  explicit RetryableError(Error err) : err_(std::move(err)) {}
  std::string Message() const override { return err_.Message(); }
  Error Unwrap() const override { return err_; }

 private:
  Error err_;
};

// The caller's end: raw reads, framed writes.
class ClientConn {
 public:
  explicit ClientConn(yamux::Stream& stream) : stream_(stream) {}
  Result<size_t> Read(std::span<char> buf);
  // Writes data as packets; on failure, the payload bytes written before
  // the failing packet and the error.
  std::pair<size_t, Error> Write(std::string_view data);
  // Writes the flush packet once; reading goes on.
  Error CloseWrite();
  // Closes the stream gracefully: reading ends too, and what the handler
  // still sends is dropped.
  Error Close() { return stream_.Close(); }
  // Aborts the stream: the handler's reads and writes fail.
  Error Reset() { return stream_.Reset(); }

 private:
  yamux::Stream& stream_;
  bool write_closed_ = false;
};

using Callback = std::function<Error(ClientConn& conn)>;

class Registry;

// A pending sidechannel of the caller: its callback runs on a thread of its
// own once the sidechannel arrives.
class Waiter {
 public:
  ~Waiter();
  int64_t id() const { return id_; }
  // Cancels the waiter when nothing has arrived, waits for its run and
  // returns its result: the callback's, ErrCallbackDidNotRun, or a failure
  // to confirm the sidechannel.
  Error Close();

 private:
  friend class Registry;
  Waiter(int64_t id, std::shared_ptr<Registry> registry, Callback callback);
  void Run();
  // Hands over the stream, or (nullopt) cancels.
  void Deliver(std::optional<yamux::Stream> stream);

  const int64_t id_;
  std::weak_ptr<Registry> registry_;
  Callback callback_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool delivered_ = false;
  std::optional<yamux::Stream> stream_;
  Error err_;
  bool done_ = false;
  std::thread thread_;
};

class Registry : public std::enable_shared_from_this<Registry> {
 public:
  // A new waiter for callback; IDs count from 0.
  std::shared_ptr<Waiter> Register(Callback callback);
  // Hands stream to the waiter of id; "sidechannel registry: ID not
  // registered" (and the stream closed) when there is none.
  Error Receive(int64_t id, yamux::Stream stream);
  // Cancels the waiter when it still waits.
  void Remove(int64_t id);

 private:
  std::mutex mu_;
  int64_t next_id_ = 0;
  std::map<int64_t, std::shared_ptr<Waiter>> waiters_;
};

std::shared_ptr<Registry> NewRegistry();

// Registers a waiter and appends its ID to ctx's outgoing metadata.
std::pair<Context, std::shared_ptr<Waiter>> RegisterSidechannel(const Context& ctx, Registry& registry,
                                                                Callback callback);

// The caller's handshaker for streams that begin with "sidechannel", for
// its callback server.
backchannel::StreamHandshaker NewServerHandshaker(std::shared_ptr<Registry> registry);

// A yamux stream read as a Reader.
class streamReader final : public Reader {
 public:
  explicit streamReader(yamux::Stream& stream) : stream_(stream) {}
  Result<size_t> Read(std::span<char> buf) override { return stream_.Read(buf); }

 private:
  yamux::Stream& stream_;
};

// The handler's end: reads decode the caller's packets, writes are raw.
class ServerConn {
 public:
  explicit ServerConn(yamux::Stream stream)
      : stream_(std::move(stream)), reader_(stream_), scanner_(pktline::NewScanner(reader_)) {}
  ServerConn(const ServerConn&) = delete;
  ServerConn& operator=(const ServerConn&) = delete;
  // Payload bytes; ErrEOF after the flush packet, ErrUnexpectedEOF when the
  // stream ends before it; the splitter's and the stream's errors unchanged.
  Result<size_t> Read(std::span<char> buf);
  Error Write(std::string_view data) { return stream_.Write(data); }
  // Closes the stream gracefully: the caller reads the whole answer and its
  // end, and what it still sends is dropped.
  Error Close() { return stream_.Close(); }
  // Aborts the stream: the caller's reads and writes fail.
  Error Reset() { return stream_.Reset(); }
  // Makes a read that waits for the caller, and every later one once the
  // bytes already received are read, fail with yamux::ErrTimeout; writes go
  // on. For a handler that is done with the caller's data while another
  // thread may still wait for it. Safe while that thread reads.
  void AbortReads() { stream_.SetReadDeadline(Clock::now()); }

 private:
  yamux::Stream stream_;
  streamReader reader_;
  Scanner scanner_;
  std::string_view pending_;  // payload bytes of the current packet not yet read
  bool eof_ = false;
};

// Opens the sidechannel of the call ctx belongs to (the handler's side).
Result<std::unique_ptr<ServerConn>> OpenSidechannel(const Context& ctx);

// The router's callback: forwards a sidechannel that a server opened to the
// router on to the router's own caller (the call of ctx), both ways.
Callback Proxy(const Context& ctx);

// A connection to the server at address (any form that client::New takes:
// "unix:", "tcp://", "tls://", "dns:" or "dns+tls:") with
// the backchannel handshake, whose callback server hands every sidechannel
// the server opens back to registry's waiters. The TLS forms trust the
// system's authorities; the DNS forms resolve through the system's
// resolver or the DNS server the address names, and connect to the first
// address that answers.
Result<std::unique_ptr<backchannel::ClientConnection>> Dial(const Context& ctx, std::shared_ptr<Registry> registry,
                                                            const log::Logger& logger, std::string_view address,
                                                            rpc::DialOptions dial_opts = {});

// Whether ctx's outgoing metadata names a sidechannel.
bool HasSidechannelMetadata(const Context& ctx);

// The router's client interceptors: calls that carry a sidechannel ID get a
// waiter of the router's own whose callback forwards the sidechannel.
rpc::UnaryClientInterceptor NewUnaryProxy(std::shared_ptr<Registry> registry, log::Logger logger);
rpc::StreamClientInterceptor NewStreamProxy(std::shared_ptr<Registry> registry, log::Logger logger);

}  // namespace ostrel::sidechannel

#endif  // OSTREL_INTERNAL_GRPC_SIDECHANNEL_SIDECHANNEL_H_
