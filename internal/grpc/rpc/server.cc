#include "internal/grpc/rpc/server.h"

#include <fcntl.h>
#include <grpc/grpc.h>
#include <grpcpp/alarm.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/rpc_service_method.h>
#include <grpcpp/server_posix.h>
#include <grpcpp/support/method_handler.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>

#include "internal/grpc/rpc/method.h"
#include "internal/grpc/rpc/codec.h"
#include "internal/grpc/rpc/generic_call.h"
#include "internal/grpc/rpc/raw_call.h"

// The library's core server. Its graceful GOAWAY (a GOAWAY and a ping, then
// the final GOAWAY once the client has answered, while the calls on the
// connection go on) is the only way to tell a client to make no new call on
// a connection without cancelling the calls that cross that news: its
// public graceful shutdown sends the same GOAWAY only after the server has
// begun to refuse new calls, and a call already on its way is then
// cancelled. The installed library (1.51) exports it, and its C handle of a
// server is the core server itself (grpc_server_cancel_all_calls passes the
// handle on as it is); the upgrade test of the executable shows both.
namespace grpc_core {
class Server {
 public:
  void SendGoaways();
};
}  // namespace grpc_core

namespace ostrel::rpc {

namespace {

const ContextKey<Peer> kPeerKey{"rpc.peer"};
const ContextKey<std::string> kMethodKey{"rpc.method"};
const ContextKey<ServerStream*> kStreamKey{"rpc.stream"};

using internal::ServerCall;

// Cancels the contexts of calls whose client went away. The library tells
// a synchronous handler only when asked, so one thread asks for every call
// in flight every few milliseconds.
class CancelWatcher {
 public:
  CancelWatcher() : thread_([this](std::stop_token stop) { Run(stop); }) {}
  ~CancelWatcher() {
    thread_.request_stop();
    thread_.join();
  }

  uint64_t Add(grpc::ServerContextBase* sctx, CancelFunc cancel) {
    std::lock_guard lock(mu_);
    const uint64_t id = ++next_id_;
    calls_.emplace(id, Call{sctx, std::move(cancel)});
    return id;
  }

  void Remove(uint64_t id) {
    std::lock_guard lock(mu_);
    calls_.erase(id);
  }

 private:
  struct Call {
    grpc::ServerContextBase* sctx;
    CancelFunc cancel;
  };

  void Run(std::stop_token stop) {
    while (!stop.stop_requested()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
      std::vector<CancelFunc> cancelled;
      {
        std::lock_guard lock(mu_);
        for (auto it = calls_.begin(); it != calls_.end();) {
          if (it->second.sctx->IsCancelled()) {
            cancelled.push_back(std::move(it->second.cancel));
            it = calls_.erase(it);
          } else {
            ++it;
          }
        }
      }
      for (auto& cancel : cancelled) cancel();
    }
  }

  std::mutex mu_;
  uint64_t next_id_ = 0;
  std::map<uint64_t, Call> calls_;
  std::jthread thread_;
};

TimePoint SteadyDeadline(std::chrono::system_clock::time_point deadline) {
  return Clock::now() + (deadline - std::chrono::system_clock::now());
}

metadata::MD IncomingMetadata(const grpc::ServerContextBase& sctx) {
  metadata::MD md;
  for (const auto& [key, value] : sctx.client_metadata()) {
    md.Append(std::string_view(key.data(), key.size()), std::string(value.data(), value.size()));
  }
  return md;
}

using StatsHandlers = std::vector<std::shared_ptr<StatsHandler>>;

void Notify(const StatsHandlers& handlers, const Context& ctx, const RPCStats& stats) {
  for (const auto& h : handlers) h->HandleRPC(ctx, stats);
}

class RawServerStream final : public ServerStream {
 public:
  RawServerStream(Context ctx, ServerCall* call, const StatsHandlers& stats)
      : ctx_(std::move(ctx)), call_(call), sctx_(call->server_context()), stats_(stats) {}

  const Context& context() const override { return ctx_; }
  // The call's context also leads back to the stream, for SetHeader and
  // SetTrailer of unary handlers.
  void LinkContext() { ctx_ = WithValue(ctx_, kStreamKey, static_cast<ServerStream*>(this)); }

  Error RecvMsg(google::protobuf::Message& msg) override {
    grpc::ByteBuffer buf;
    if (Error err = RecvFrame(buf)) return err;
    return Decode(&buf, msg);
  }

  Error SendMsg(const google::protobuf::Message& msg) override {
    auto buf = Encode(msg);
    if (!buf) return buf.error();
    return SendFrame(*buf);
  }

  // Sends the answer of a unary call with its status, once the handler
  // has returned.
  Error SendLastMsg(const google::protobuf::Message& msg) {
    auto buf = Encode(msg);
    if (!buf) return buf.error();
    if (Error err = CallEnded()) return err;
    if (!stats_.empty()) Notify(stats_, ctx_, RPCStats{RPCStats::Kind::kOutPayload, buf->Length(), Error()});
    call_->WriteLast(std::move(*buf));
    return Error();
  }

  Error RecvFrame(grpc::ByteBuffer& frame) override {
    bool ok;
    if (abort_) {
      const std::optional<bool> got = call_->ReadUntil(&frame, *abort_);
      if (!got) return abort_->Err();
      ok = *got;
    } else {
      ok = call_->Read(&frame);
    }
    if (ok) {
      if (!stats_.empty()) Notify(stats_, ctx_, RPCStats{RPCStats::Kind::kInPayload, frame.Length(), Error()});
      return Error();
    }
    if (Error err = CallEnded()) return err;
    return ErrEOF;
  }

  Error SendFrame(const grpc::ByteBuffer& frame) override {
    if (call_->Write(frame)) {
      if (!stats_.empty()) Notify(stats_, ctx_, RPCStats{RPCStats::Kind::kOutPayload, frame.Length(), Error()});
      return Error();
    }
    if (Error err = CallEnded()) return err;
    return status::Errorf(codes::Unavailable, "transport is closing");
  }

  Error SetHeader(const metadata::MD& md) override {
    if (call_->header_sent()) {
      return status::Errorf(codes::Internal, "transport: the stream is done or WriteHeader was already called");
    }
    for (const auto& [key, values] : md) {
      for (const auto& v : values) call_->AddHeader(key, v);
    }
    return Error();
  }

  Error SendHeader(const metadata::MD& md) override {
    if (Error err = SetHeader(md)) return err;
    call_->SendHeader();
    return Error();
  }

  void SetTrailer(const metadata::MD& md) override {
    for (const auto& [key, values] : md) {
      for (const auto& v : values) call_->AddTrailer(key, v);
    }
  }

  void AbortReceivesWith(const Context& ctx) override { abort_ = ctx; }

 private:
  // Why the stream failed when the call itself has ended: the context's
  // error, or a cancellation the watcher has not passed on yet.
  Error CallEnded() const {
    Error err = ctx_.Err();
    if (!err && sctx_->IsCancelled()) {
      err = ctx_.Deadline() && Clock::now() >= *ctx_.Deadline() ? ErrDeadlineExceeded : ErrCanceled;
    }
    if (!err) return Error();
    return status::Errorf(err == ErrDeadlineExceeded ? codes::DeadlineExceeded : codes::Canceled, "%s",
                          err.Message());
  }

  Context ctx_;
  ServerCall* call_;
  grpc::ServerContextBase* sctx_;
  const StatsHandlers& stats_;
  std::optional<Context> abort_;
};

// A service of the library whose methods all take raw messages.
class RawService final : public grpc::Service {
 public:
  void Add(const std::string& path, internal::RawMethodHandler::Handler handler) {
    paths_.push_back(path);
    AddMethod(new grpc::internal::RpcServiceMethod(paths_.back().c_str(), grpc::internal::RpcMethod::BIDI_STREAMING,
                                                   new internal::RawMethodHandler(std::move(handler))));
  }

 private:
  std::deque<std::string> paths_;  // the library keeps pointers to the names
};

}  // namespace

const Peer* PeerFromContext(const Context& ctx) { return ctx.Value(kPeerKey); }

namespace {
ServerStream* StreamOf(const Context& ctx) {
  ServerStream* const* stream = ctx.Value(kStreamKey);
  return stream ? *stream : nullptr;
}
Error NotInCall() { return status::Errorf(codes::Internal, "grpc: failed to fetch the stream from the context"); }
}  // namespace

Error SetHeader(const Context& ctx, const metadata::MD& md) {
  ServerStream* stream = StreamOf(ctx);
  return stream ? stream->SetHeader(md) : NotInCall();
}

Error SendHeader(const Context& ctx, const metadata::MD& md) {
  ServerStream* stream = StreamOf(ctx);
  return stream ? stream->SendHeader(md) : NotInCall();
}

Error SetTrailer(const Context& ctx, const metadata::MD& md) {
  ServerStream* stream = StreamOf(ctx);
  if (stream == nullptr) return NotInCall();
  stream->SetTrailer(md);
  return Error();
}

std::string MethodFromContext(const Context& ctx) {
  const std::string* method = ctx.Value(kMethodKey);
  return method ? *method : std::string();
}

Context ContextWithMethod(const Context& ctx, std::string full_method) {
  return WithValue(ctx, kMethodKey, std::move(full_method));
}

class Server::Impl {
 public:
  explicit Impl(ServerOptions opts) : opts_(std::move(opts)) {}

  struct Entry {
    MethodDesc desc;
    std::shared_ptr<void> impl;
    MethodInfo info;
    UnaryHandler unary;
    StreamHandler stream;
  };

  void Register(const ServiceDesc& desc, std::shared_ptr<void> impl) {
    for (const MethodDesc& m : desc.methods) {
      auto entry = std::make_unique<Entry>();
      entry->desc = m;
      entry->impl = impl;
      entry->info = MethodInfo{"/" + desc.service_name + "/" + m.name, m.client_stream, m.server_stream, impl.get(),
                               desc.auth_override ? desc.auth_override(impl.get()) : nullptr};
      Entry* e = entry.get();
      if (m.is_unary()) {
        entry->unary = ChainUnary(opts_.unary_interceptors, e->info,
                                  [e](const Context& ctx, const google::protobuf::Message& req) {
                                    return e->desc.unary(e->impl.get(), ctx, req);
                                  });
      } else {
        entry->stream = ChainStream(opts_.stream_interceptors, e->info,
                                    [e](ServerStream& stream) { return e->desc.stream(e->impl.get(), stream); });
      }
      service_.Add(e->info.full_method,
                   [this, e](internal::RawCall& call) { return Handle(*e, call); });
      entries_.push_back(std::move(entry));
    }
  }

  Error Start() {
    grpc::ServerBuilder builder;
    builder.RegisterService(&service_);
    if (opts_.unknown_service_handler) {
      fallback_ = std::make_unique<internal::FallbackService>(
          [this](const std::string& method, ServerCall& call) { return HandleUnknown(method, call); });
      builder.RegisterCallbackGenericService(fallback_.get());
    }
    builder.SetMaxReceiveMessageSize(-1);
    auto set_ms = [&](const char* arg, Duration d) {
      if (d > Duration()) builder.AddChannelArgument(arg, static_cast<int>(d.Milliseconds()));
    };
    set_ms(GRPC_ARG_KEEPALIVE_TIME_MS, opts_.keepalive_time);
    set_ms(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, opts_.keepalive_timeout);
    set_ms(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, opts_.min_client_ping_interval);
    if (opts_.permit_pings_without_calls) builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
    server_ = builder.BuildAndStart();
    if (!server_) return NewError("building the RPC server failed");
    return Error();
  }

  void ServeConn(int fd, ConnDecorator decorate) {
    // The library polls the descriptor; a blocking one would stall it.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    struct stat st {};
    ::fstat(fd, &st);
    {
      // A descriptor number is reused only after its connection is gone, so
      // the entry of a new connection replaces the old one.
      std::unique_lock lock(conns_mu_);
      if (decorate) {
        conns_[fd] = std::move(decorate);
      } else {
        conns_.erase(fd);
      }
      awaitingFirstCall_[fd] = Clock::now();
      sockets_[fd] = SocketID{st.st_dev, st.st_ino};
    }
    grpc::AddInsecureChannelFromFd(server_.get(), fd);
  }

  // The decorator of the connection a call arrived on ("fd:N"); notes that
  // the connection has had a call.
  ConnDecorator DecoratorOf(const std::string& peer) {
    if (!peer.starts_with("fd:")) return nullptr;
    const int fd = std::atoi(peer.c_str() + 3);
    bool first_call;
    ConnDecorator decorate;
    {
      std::shared_lock lock(conns_mu_);
      first_call = awaitingFirstCall_.contains(fd);
      auto it = conns_.find(fd);
      if (it != conns_.end()) decorate = it->second;
    }
    if (first_call) {
      std::unique_lock lock(conns_mu_);
      awaitingFirstCall_.erase(fd);
    }
    return decorate;
  }

  // Waits while `pending` holds, every 2 ms, until `until` or a stop cuts
  // the graceful stop short.
  void WaitWhile(TimePoint until, const std::function<bool()>& pending) {
    std::unique_lock lock(shutdown_mu_);
    while (!cut_short_ && Clock::now() < until && pending()) {
      shutdown_cv_.wait_for(lock, std::chrono::milliseconds(2));
    }
  }

  // A graceful stop drains the connections before the library's own stop,
  // which cancels every call that reaches the server from then on, however
  // early its client sent it. First, a client that connected just before
  // (its first call on its way) gets a moment to make that call: the
  // GOAWAY would otherwise end its connection before it is ready, and the
  // call with it. Then every client hears that the server is going away,
  // while the server still serves the calls that cross that news, and gets
  // a moment to finish its calls and close its connection; a connection
  // still open after that (a long call) has had its final GOAWAY by then,
  // so no new call of its client reaches the server any more.
  void Drain() {
    constexpr auto kFresh = std::chrono::seconds(1);
    WaitWhile(Clock::now() + kFresh, [&] {
      const TimePoint now = Clock::now();
      std::shared_lock lock(conns_mu_);
      return std::any_of(awaitingFirstCall_.begin(), awaitingFirstCall_.end(),
                         [&](const auto& conn) { return now - conn.second < kFresh; });
    });
    SendGoaways();
    // A client reacts to the GOAWAY on its own threads: on a loaded machine
    // that has been seen to take more than a second, and the library's stop
    // then cut the connection under a call the client was still writing.
    // Clients that close early end the wait early; a stop cut short ends it.
    constexpr auto kLeave = std::chrono::seconds(5);
    WaitWhile(Clock::now() + kLeave, [&] {
      std::unique_lock lock(conns_mu_);
      std::erase_if(sockets_, [](const auto& conn) { return !Open(conn.first, conn.second); });
      return !sockets_.empty();
    });
  }

  // Sends the library's graceful GOAWAY on every connection; returns once
  // it is on its way. The library's internals need its execution context,
  // which its callback alarm provides.
  void SendGoaways() {
    std::promise<void> sent;
    grpc::Alarm alarm;
    alarm.Set(std::chrono::system_clock::now(), [&](bool) {
      reinterpret_cast<grpc_core::Server*>(server_->c_server())->SendGoaways();
      sent.set_value();
    });
    sent.get_future().wait();
  }

  void Shutdown(bool graceful) {
    if (!server_) return;
    bool graceful_running;
    {
      std::lock_guard lock(shutdown_mu_);
      graceful_running = graceful_running_ && !shutdown_done_;
      if (graceful) graceful_running_ = true;
      if (!graceful) cut_short_ = true;
    }
    if (graceful || !graceful_running) {
      if (graceful) {
        Drain();
        server_->Shutdown();
      } else {
        server_->Shutdown(std::chrono::system_clock::now());
      }
      std::lock_guard lock(shutdown_mu_);
      shutdown_done_ = true;
      shutdown_cv_.notify_all();
    } else {
      // The library lets one stop at a time run, and a graceful one waits
      // for every call: cut the calls short until it is done.
      std::unique_lock lock(shutdown_mu_);
      while (!shutdown_done_) {
        lock.unlock();
        grpc_server_cancel_all_calls(server_->c_server());
        lock.lock();
        shutdown_cv_.wait_for(lock, std::chrono::milliseconds(10), [&] { return shutdown_done_; });
      }
    }
    server_->Wait();
  }

  std::vector<std::string> Methods() const {
    std::vector<std::string> out;
    for (const auto& e : entries_) out.push_back(e->info.full_method);
    return out;
  }

  ~Impl() { Shutdown(false); }

 private:
  // A call of a method no registered service serves: the fallback handler
  // behind the stream chain, as a bidirectional stream.
  grpc::Status HandleUnknown(const std::string& method, ServerCall& call) {
    Entry e;
    e.desc.name = method;
    e.desc.client_stream = e.desc.server_stream = true;
    e.info = MethodInfo{method, true, true, nullptr, nullptr};
    e.stream = ChainStream(opts_.stream_interceptors, e.info, opts_.unknown_service_handler);
    return Handle(e, call);
  }

  grpc::Status Handle(const Entry& e, ServerCall& call) {
    grpc::ServerContextBase* sctx = call.server_context();
    Context ctx;
    CancelFunc cancel;
    const auto deadline = sctx->deadline();
    if (deadline != std::chrono::system_clock::time_point::max()) {
      std::tie(ctx, cancel) = WithDeadline(base_, SteadyDeadline(deadline));
    } else {
      std::tie(ctx, cancel) = WithCancel(base_);
    }
    ctx = metadata::NewIncomingContext(ctx, IncomingMetadata(*sctx));
    std::string peer = sctx->peer();
    if (ConnDecorator decorate = DecoratorOf(peer)) ctx = decorate(ctx);
    ctx = WithValue(ctx, kPeerKey, Peer{std::move(peer)});
    ctx = WithValue(ctx, kMethodKey, e.info.full_method);
    for (const auto& h : opts_.stats_handlers) ctx = h->TagRPC(ctx, e.info);
    const uint64_t watch = watcher_.Add(sctx, cancel);

    RawServerStream stream(ctx, &call, opts_.stats_handlers);
    stream.LinkContext();
    Error err;
    if (e.desc.is_unary()) {
      MessagePtr req(e.desc.request_prototype->New());
      err = stream.RecvMsg(*req);
      if (!err) {
        Result<MessagePtr> resp = e.unary(stream.context(), *req);
        err = resp ? stream.SendLastMsg(**resp) : resp.error();
      }
    } else {
      err = e.stream(stream);
    }
    Notify(opts_.stats_handlers, stream.context(), RPCStats{RPCStats::Kind::kEnd, 0, err});
    watcher_.Remove(watch);
    cancel();
    return status::Convert(err).ToGrpc();
  }

  ServerOptions opts_;
  Context base_;
  RawService service_;
  std::vector<std::unique_ptr<Entry>> entries_;
  std::shared_mutex conns_mu_;
  std::map<int, ConnDecorator> conns_;
  // Connections without a call yet, with the time they were handed over.
  std::map<int, TimePoint> awaitingFirstCall_;
  // The socket of each connection handed over: the library closes the
  // descriptor once the connection is gone, and a later socket under the
  // same number is another one.
  struct SocketID {
    dev_t dev;
    ino_t ino;
  };
  static bool Open(int fd, SocketID id) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && st.st_dev == id.dev && st.st_ino == id.ino;
  }
  std::map<int, SocketID> sockets_;
  CancelWatcher watcher_;
  // Declared before the library's server, which must go first.
  std::unique_ptr<internal::FallbackService> fallback_;
  std::unique_ptr<grpc::Server> server_;
  std::mutex shutdown_mu_;
  std::condition_variable shutdown_cv_;
  bool graceful_running_ = false;
  bool cut_short_ = false;  // a stop was asked for
  bool shutdown_done_ = false;
};

Server::Server(ServerOptions opts) : impl_(std::make_unique<Impl>(std::move(opts))) {}
Server::~Server() = default;

void Server::RegisterService(const ServiceDesc& desc, std::shared_ptr<void> impl) {
  impl_->Register(desc, std::move(impl));
}
Error Server::Start() { return impl_->Start(); }
void Server::ServeConn(int fd, ConnDecorator decorate) { impl_->ServeConn(fd, std::move(decorate)); }
void Server::GracefulStop() { impl_->Shutdown(true); }
void Server::Stop() { impl_->Shutdown(false); }
std::vector<std::string> Server::Methods() const { return impl_->Methods(); }

Error Unimplemented(std::string_view method) {
  return status::Errorf(codes::Unimplemented, "method %s not implemented", method);
}

Error ReplayServerStream::RecvMsg(google::protobuf::Message& msg) {
  if (first_) {
    msg.CopyFrom(*first_);
    first_.reset();
    return Error();
  }
  return WrappedServerStream::RecvMsg(msg);
}

Error ReplayServerStream::RecvFrame(grpc::ByteBuffer& frame) {
  if (first_) {
    auto buf = Encode(*first_);
    first_.reset();
    if (!buf) return buf.error();
    frame = std::move(*buf);
    return Error();
  }
  return WrappedServerStream::RecvFrame(frame);
}

UnaryHandler ChainUnary(const std::vector<UnaryServerInterceptor>& interceptors, const MethodInfo& info,
                        UnaryHandler handler) {
  for (auto it = interceptors.rbegin(); it != interceptors.rend(); ++it) {
    handler = [interceptor = *it, &info, next = std::move(handler)](const Context& ctx,
                                                                    const google::protobuf::Message& req) {
      return interceptor(ctx, req, info, next);
    };
  }
  return handler;
}

StreamHandler ChainStream(const std::vector<StreamServerInterceptor>& interceptors, const MethodInfo& info,
                          StreamHandler handler) {
  for (auto it = interceptors.rbegin(); it != interceptors.rend(); ++it) {
    handler = [interceptor = *it, &info, next = std::move(handler)](ServerStream& stream) {
      return interceptor(stream, info, next);
    };
  }
  return handler;
}

}  // namespace ostrel::rpc
