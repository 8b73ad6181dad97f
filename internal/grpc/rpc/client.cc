/*
 * Makes unary and streaming calls over gRPC channels, with messages passed as raw byte buffers and
 * encoded and decoded at this layer. A ClientConn builds two call chains when constructed: a call
 * runs through the interceptors, gains the credentials' metadata, asks Channels for a channel and
 * ends in RawInvoke or RawClientStream. Channels hides where the channel comes from: one fixed at
 * creation, one dialled again after its transport ends, or one that Resolution keeps on the
 * resolver's latest addresses. After Close, Channels hands out no channel. An Error that tests
 * true is a failure.
 */
#include "internal/grpc/rpc/client.h"

#include <grpcpp/create_channel_posix.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/support/sync_stream.h>

#include <algorithm>
#include <condition_variable>
#include <atomic>
#include <mutex>
#include <stop_token>
#include <thread>

#include "internal/grpc/rpc/codec.h"
#include "internal/grpc/status/status.h"

namespace ostrel::rpc {

namespace {

using RawClientReaderWriter = grpc::ClientReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>;

Error FromGrpc(const grpc::Status& st) { return status::Status::FromGrpc(st).Err(); }

// gRPC's string_ref need not end in a null character, hence the explicit lengths; a key that
// occurs several times in the multimap keeps all its values.
metadata::MD ToMD(const std::multimap<grpc::string_ref, grpc::string_ref>& in) {
  metadata::MD md;
  for (const auto& [k, v] : in) md.Append(std::string_view(k.data(), k.size()), std::string(v.data(), v.size()));
  return md;
}

// Carries ctx's deadline and outgoing metadata onto the library's call
// context.
void Prepare(const Context& ctx, grpc::ClientContext& cctx) {
  // ctx measures its deadline on Clock while gRPC is given a system time, so the time left is
  // carried over: a deadline 5 s ahead becomes the system time now plus 5 s.
  if (auto deadline = ctx.Deadline()) {
    cctx.set_deadline(std::chrono::system_clock::now() + (*deadline - Clock::now()));
  }
  if (const metadata::MD* md = metadata::FromOutgoingContext(ctx)) {
    for (const auto& [key, values] : *md) {
      for (const auto& v : values) cctx.AddMetadata(key, v);
    }
  }
}

// A call's error when the caller's context ended: the context's own error,
// as a status.
Error CallError(const Context& ctx, const grpc::Status& st) {
  // The context's error replaces only a cancellation or deadline status. If the server answered
  // NotFound and ctx ended just afterwards, NotFound is still what the caller gets.
  if (Error err = ctx.Err(); err && (st.error_code() == grpc::StatusCode::CANCELLED ||
                                     st.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED)) {
    return status::Errorf(err == ErrDeadlineExceeded ? codes::DeadlineExceeded : codes::Canceled, "%s",
                          err.Message());
  }
  return FromGrpc(st);
}

// One call on a channel, opened as bidirectional whatever the method's real streaming kind. One
// thread may send while another receives. The receiving side settles the end of the call: apart
// from the destructor, only RecvFrame calls Finish and records the final error.
class RawClientStream final : public ClientStream {
 public:
  RawClientStream(std::shared_ptr<grpc::Channel> channel, const Context& ctx, const StreamDesc& desc,
                  std::string_view method)
      : channel_(std::move(channel)), ctx_(ctx), method_(method) {
    // Deadline and metadata must be in place before the stream is created, since creating it
    // starts the call.
    Prepare(ctx_, cctx_);
    // Corking holds the initial metadata back to go out with the first message.
    if (desc.header_with_first_message) cctx_.set_initial_metadata_corked(true);
    stream_.reset(grpc::internal::ClientReaderWriterFactory<grpc::ByteBuffer, grpc::ByteBuffer>::Create(
        channel_.get(), grpc::internal::RpcMethod(method_.c_str(), grpc::internal::RpcMethod::BIDI_STREAMING),
        &cctx_));
    on_done_ = ctx_.OnDone([this] { cctx_.TryCancel(); });
  }

  ~RawClientStream() override {
    // Stopped before anything is torn down, because the callback uses cctx_. gRPC wants a started
    // call finished, and cancelling first keeps Finish from waiting for a server that is still
    // busy.
    on_done_.Stop();
    if (!finished_) {
      cctx_.TryCancel();
      (void)stream_->Finish();
    }
  }

  const Context& context() const override { return ctx_; }

  Error SendMsg(const google::protobuf::Message& msg) override {
    auto buf = Encode(msg);
    if (!buf) return buf.error();
    return SendFrame(*buf);
  }

  Error SendFrame(const grpc::ByteBuffer& frame) override {
    // Once the call is over, sending ends with ErrEOF whatever the status;
    // the status is for the receiving side, which may be another thread.
    if (finished_) return ErrEOF;
    // A failed write means the call is over; its status tells why.
    if (!stream_->Write(frame)) return ErrEOF;
    return Error();
  }

  Error CloseSend() override {
    // Closes the sending half only; receiving goes on. The result is not looked at, because a call
    // that is already over gives its status through RecvFrame.
    if (!finished_) stream_->WritesDone();
    return Error();
  }

  Error RecvMsg(google::protobuf::Message& msg) override {
    grpc::ByteBuffer buf;
    if (Error err = RecvFrame(buf)) return err;
    return Decode(&buf, msg);
  }

  Error RecvFrame(grpc::ByteBuffer& frame) override {
    // Finish may run only once per call, so its outcome is kept and repeated on later reads;
    // ErrEOF stands for an OK status.
    if (finished_) return final_error_ ? final_error_ : ErrEOF;
    if (stream_->Read(&frame)) {
      header_received_ = true;  // it arrives before the first message
      return Error();
    }
    finished_ = true;
    const grpc::Status st = stream_->Finish();
    final_error_ = st.ok() ? Error() : CallError(ctx_, st);
    return final_error_ ? final_error_ : ErrEOF;
  }

  metadata::MD Header() override {
    if (!finished_ && !header_received_) {
      // Blocks until the server's headers arrive. It is skipped once a message has been read or
      // the call has finished, since gRPC then has the headers already.
      stream_->WaitForInitialMetadata();
      header_received_ = true;
    }
    return ToMD(cctx_.GetServerInitialMetadata());
  }

  // gRPC has the trailers only after Finish; before that the result is empty.
  metadata::MD Trailer() override { return finished_ ? ToMD(cctx_.GetServerTrailingMetadata()) : metadata::MD(); }

 private:
  std::shared_ptr<grpc::Channel> channel_;
  Context ctx_;
  std::string method_;
  grpc::ClientContext cctx_;
  std::unique_ptr<RawClientReaderWriter> stream_;
  ContextCallback on_done_;
  std::atomic<bool> finished_ = false;  // read by the sending thread too
  bool header_received_ = false;
  Error final_error_;
};

Error RawInvoke(const std::shared_ptr<grpc::Channel>& channel, const Context& ctx, std::string_view method,
                const google::protobuf::Message& req, google::protobuf::Message& reply) {
  // The CANCELLED status is a placeholder: CallError puts ctx's own error in its place, as
  // DeadlineExceeded or Canceled.
  if (Error err = ctx.Err()) return CallError(ctx, grpc::Status(grpc::StatusCode::CANCELLED, err.Message()));
  auto buf = Encode(req);
  if (!buf) return buf.error();
  grpc::ClientContext cctx;
  Prepare(ctx, cctx);
  ContextCallback on_done = ctx.OnDone([&cctx] { cctx.TryCancel(); });
  // RpcMethod takes a C string, and a string_view need not end in a null character.
  const std::string name(method);
  grpc::ByteBuffer resp;
  const grpc::Status st = grpc::internal::BlockingUnaryCall<grpc::ByteBuffer, grpc::ByteBuffer>(
      channel.get(), grpc::internal::RpcMethod(name.c_str(), grpc::internal::RpcMethod::NORMAL_RPC), &cctx, *buf,
      &resp);
  // The callback refers to cctx, a local, so it has to be stopped before this function returns.
  on_done.Stop();
  if (!st.ok()) return CallError(ctx, st);
  return Decode(&resp, reply);
}

// ctx with the outgoing metadata of every credential added. A credential's
// key replaces what ctx carried under it (a forwarded caller's token, say):
// the server reads the first value, which must be the connection's own.
Result<Context> WithCredentials(const Context& ctx,
                                const std::vector<std::shared_ptr<const PerRPCCredentials>>& creds) {
  if (creds.empty()) return ctx;
  const metadata::MD* outgoing = metadata::FromOutgoingContext(ctx);
  metadata::MD md = outgoing ? *outgoing : metadata::MD();
  // Collected apart so that two credentials may share a key: with k = a in ctx and b and c from
  // two credentials, the call carries b and c. Setting each straight into md would leave only c.
  metadata::MD added;
  for (const auto& c : creds) {
    auto extra = c->GetRequestMetadata(ctx);
    if (!extra) return std::unexpected(status::Errorf(codes::Unauthenticated, "per-RPC credentials: %v", extra.error()));
    for (const auto& [key, values] : *extra) {
      for (const auto& v : values) added.Append(key, v);
    }
  }
  for (const auto& [key, values] : added) md.Set(key, values);
  return metadata::NewOutgoingContext(ctx, std::move(md));
}

// The error of a call whose context has ended before it could start.
Error ContextError(const Context& ctx) {
  return CallError(ctx, grpc::Status(grpc::StatusCode::CANCELLED, ctx.Err().Message()));
}

Error ClosingError() { return status::Errorf(codes::Unavailable, "grpc: the client connection is closing"); }

grpc::ChannelArguments ChannelArgs(const DialOptions& opts) {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(-1);
  // Each ClientConn has connections of its own. The library would otherwise
  // share one connection among every channel to the same target, so that a
  // new ClientConn sent its calls down another one's old connection (to a
  // server that stopped taking new ones) or failed at once while another's
  // connection waited out its backoff.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  if (!opts.service_config_json.empty()) args.SetServiceConfigJSON(opts.service_config_json);
  if (opts.disable_service_config_lookup) args.SetInt(GRPC_ARG_SERVICE_CONFIG_DISABLE_RESOLUTION, 1);
  // A zero or negative time leaves gRPC's own keepalive setting alone.
  if (opts.keepalive_time > Duration()) {
    args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, static_cast<int>(opts.keepalive_time.Milliseconds()));
    // Keep pinging an idle connection, not only twice after the last data.
    args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  }
  if (opts.keepalive_permit_without_calls) args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  if (!opts.authority.empty()) args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, opts.authority);
  if (opts.no_proxy) args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  return args;
}

std::shared_ptr<grpc::ChannelCredentials> TransportCredentials(const DialOptions& opts) {
  return opts.transport_credentials ? opts.transport_credentials : grpc::InsecureChannelCredentials();
}

// The library's target for a list of "host:port" IP addresses: "ipv4:a,b"
// when all are IPv4, else "ipv6:..." with IPv4 addresses in their mapped
// IPv6 form.
std::string AddressListTarget(const std::vector<std::string>& addresses) {
  const bool all_v4 = std::none_of(addresses.begin(), addresses.end(),
                                   [](const std::string& a) { return a.starts_with('['); });
  std::string target = all_v4 ? "ipv4:" : "ipv6:";
  for (size_t i = 0; i < addresses.size(); ++i) {
    if (i > 0) target += ',';
    const std::string& a = addresses[i];
    if (all_v4 || a.starts_with('[')) {
      target += a;
    } else {
      const size_t colon = a.rfind(':');
      target += "[::ffff:" + a.substr(0, colon) + "]" + a.substr(colon);
    }
  }
  return target;
}

}  // namespace

// The connection's side of its resolver: keeps one channel to the latest
// non-empty address list and replaces it when the list changes. A watcher
// asks the resolver for a new answer whenever the channel fails to
// connect to every address.
class Resolution final : public ResolverConn {
 public:
  Resolution(grpc::ChannelArguments args, std::shared_ptr<grpc::ChannelCredentials> creds)
      : args_(std::move(args)), creds_(std::move(creds)) {}

  void Start(std::unique_ptr<Resolver> resolver) {
    // Set before the thread starts, because Watch uses resolver_ without taking mu_. The builder
    // is given this object before Start runs, so a report may come earlier; UpdateState and
    // ReportError do not use resolver_.
    resolver_ = std::move(resolver);
    watcher_ = std::jthread([this](std::stop_token stop) { Watch(stop); });
  }

  Error UpdateState(ResolverState state) override {
    std::vector<std::string> addresses = std::move(state.addresses);
    // Sorting and dropping duplicates makes equal sets compare equal: {b, a, a} and {a, b} both
    // become {a, b}, so a reordered answer keeps the channel and its connections.
    std::sort(addresses.begin(), addresses.end());
    addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
    // Declared before the lock and so destroyed after it: the reference to the replaced channel is
    // let go with mu_ already free.
    std::shared_ptr<grpc::Channel> old;
    std::unique_lock lock(mu_);
    if (closed_) return ClosingError();
    answered_ = true;
    cv_.notify_all();
    // An empty answer drops the channel as well; later calls fail with "name resolver error:
    // produced zero addresses" until the resolver reports something else.
    if (addresses.empty()) {
      old = std::move(channel_);
      addresses_.clear();
      err_ = NewError("produced zero addresses");
      return ErrBadResolverState;
    }
    err_ = Error();
    if (channel_ && addresses == addresses_) return Error();
    old = std::move(channel_);
    addresses_ = std::move(addresses);
    channel_ = grpc::CreateCustomChannel(AddressListTarget(addresses_), creds_, args_);
    return Error();
  }

  void ReportError(Error err) override {
    std::lock_guard lock(mu_);
    if (closed_) return;
    answered_ = true;
    // The channel stays: while there is one, ChannelLocked hands it out and err_ goes unseen.
    err_ = std::move(err);
    cv_.notify_all();
  }

  Result<std::shared_ptr<grpc::Channel>> Channel(const Context& ctx) {
    {
      std::lock_guard lock(mu_);
      if (answered_ || closed_) return ChannelLocked();
    }
    // The callback takes mu_ before notifying, so a cancellation cannot slip in between the
    // waiter's check of ctx.Done() and its sleep. The lock below is declared later and so released
    // before on_done is destroyed.
    ContextCallback on_done = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return answered_ || closed_ || ctx.Done(); });
    if (!answered_ && !closed_) return std::unexpected(ContextError(ctx));
    return ChannelLocked();
  }

  std::shared_ptr<grpc::Channel> Current() {
    std::lock_guard lock(mu_);
    return channel_;
  }

  // Stops the resolver and the watcher; the channel goes.
  void Close() {
    std::shared_ptr<grpc::Channel> old;
    {
      std::lock_guard lock(mu_);
      // Set first, so that from here on UpdateState refuses and cannot bring in a new channel
      // while the resolver and the watcher are being stopped.
      closed_ = true;
      old = std::move(channel_);
      cv_.notify_all();
    }
    // Neither may run under mu_: the resolver's task may be waiting for it.
    if (resolver_) resolver_->Close();
    watcher_.request_stop();
    if (watcher_.joinable()) watcher_.join();
  }

 private:
  // Call with mu_ held, and only after an answer or Close; before that err_ is still empty and the
  // message would give no cause.
  Result<std::shared_ptr<grpc::Channel>> ChannelLocked() {
    if (closed_) return std::unexpected(ClosingError());
    if (channel_) return channel_;
    return std::unexpected(status::Errorf(codes::Unavailable, "name resolver error: %s", err_.Message()));
  }

  // Asks for new addresses once on each observed entry into TRANSIENT_FAILURE, not on each pass
  // while the failure lasts. A new channel starts over from IDLE, so that its first failure counts
  // too.
  void Watch(std::stop_token stop) {
    // Holding a reference keeps the old channel's address from being reused, so the comparison
    // below cannot mistake a new channel for it.
    std::shared_ptr<grpc::Channel> watched;
    grpc_connectivity_state last = GRPC_CHANNEL_IDLE;
    while (!stop.stop_requested()) {
      std::shared_ptr<grpc::Channel> channel;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, stop, [&] { return channel_ != nullptr || closed_; });
        if (closed_ || stop.stop_requested()) return;
        channel = channel_;
      }
      if (channel != watched) {
        watched = channel;
        last = GRPC_CHANNEL_IDLE;
      }
      // Passing false matters: watching must not itself make an idle channel connect.
      const grpc_connectivity_state state = channel->GetState(false);
      if (state == GRPC_CHANNEL_TRANSIENT_FAILURE && last != GRPC_CHANNEL_TRANSIENT_FAILURE) {
        resolver_->ResolveNow();
      }
      last = state;
      // Bounded, so that a closed connection or a new channel is noticed.
      channel->WaitForStateChange(state, std::chrono::system_clock::now() + std::chrono::milliseconds(200));
    }
  }

  const grpc::ChannelArguments args_;
  const std::shared_ptr<grpc::ChannelCredentials> creds_;
  std::unique_ptr<Resolver> resolver_;  // set once by Start

  std::mutex mu_;
  std::condition_variable_any cv_;
  bool answered_ = false;  // the resolver has reported once
  bool closed_ = false;
  std::vector<std::string> addresses_;  // sorted, of channel_
  std::shared_ptr<grpc::Channel> channel_;
  Error err_;  // the resolver's last error while there is no channel

  // Declared last and so destroyed first: jthread's destructor stops and joins the thread while
  // the members it uses still exist.
  std::jthread watcher_;
};

// Supplies channels to the call chains in one of three modes, set by the constructor used. Both
// chains and the ClientConn share ownership of it, so they see the same channel and the same
// Close.
class ClientConn::Channels {
 public:
  explicit Channels(std::shared_ptr<grpc::Channel> fixed) : channel_(std::move(fixed)) {}
  Channels(TransportDialer dialer, grpc::ChannelArguments args) : dialer_(std::move(dialer)), args_(std::move(args)) {}
  explicit Channels(std::shared_ptr<Resolution> resolution) : resolution_(std::move(resolution)) {}

  // The channel for the next call: the current one, or a new one over a
  // fresh transport when there is none yet or the last one has ended, or
  // the one to the resolver's latest addresses (waiting, within ctx, for
  // its first answer).
  Result<std::shared_ptr<grpc::Channel>> Get(const Context& ctx) {
    if (resolution_) return resolution_->Channel(ctx);
    // Held across the dial, so that calls arriving together share one new transport instead of
    // each dialling its own.
    std::lock_guard lock(mu_);
    if (closed_) return std::unexpected(ClosingError());
    // ended_ is null for a fixed channel, which therefore is returned here for as long as the
    // connection is open.
    if (channel_ && !(ended_ && ended_->load())) return channel_;
    if (!dialer_) return channel_;
    auto transport = dialer_();
    if (!transport) {
      return std::unexpected(status::Errorf(codes::Unavailable, "connection error: %v", transport.error()));
    }
    channel_ = grpc::CreateCustomInsecureChannelFromFd("fd:" + std::to_string(transport->fd), transport->fd, args_);
    ended_ = transport->ended;
    return channel_;
  }

  std::shared_ptr<grpc::Channel> Current() const {
    if (resolution_) return resolution_->Current();
    std::lock_guard lock(mu_);
    return channel_;
  }

  void Close() {
    if (resolution_) resolution_->Close();
    std::lock_guard lock(mu_);
    closed_ = true;
    channel_.reset();
  }

 private:
  mutable std::mutex mu_;
  TransportDialer dialer_;
  grpc::ChannelArguments args_;
  std::shared_ptr<grpc::Channel> channel_;
  std::shared_ptr<const std::atomic<bool>> ended_;
  bool closed_ = false;
  const std::shared_ptr<Resolution> resolution_;
};

DialOptions ApplyDialOptions(std::span<const DialOption> opts) {
  DialOptions out;
  for (const auto& opt : opts) opt(out);
  return out;
}

DialOption WithChainUnaryInterceptor(UnaryClientInterceptor interceptor) {
  return [interceptor = std::move(interceptor)](DialOptions& o) { o.unary_interceptors.push_back(interceptor); };
}

DialOption WithChainStreamInterceptor(StreamClientInterceptor interceptor) {
  return [interceptor = std::move(interceptor)](DialOptions& o) { o.stream_interceptors.push_back(interceptor); };
}

DialOption WithDefaultServiceConfig(std::string json) {
  return [json = std::move(json)](DialOptions& o) { o.service_config_json = json; };
}

DialOption WithDisableServiceConfig() {
  return [](DialOptions& o) { o.disable_service_config_lookup = true; };
}

DialOption WithTransportCredentials(std::shared_ptr<grpc::ChannelCredentials> creds) {
  return [creds = std::move(creds)](DialOptions& o) { o.transport_credentials = creds; };
}

DialOption WithPerRPCCredentials(std::shared_ptr<const PerRPCCredentials> creds) {
  return [creds = std::move(creds)](DialOptions& o) { o.per_rpc_credentials.push_back(creds); };
}

DialOption WithKeepalive(Duration time, bool permit_without_calls) {
  return [=](DialOptions& o) {
    o.keepalive_time = time;
    o.keepalive_permit_without_calls = permit_without_calls;
  };
}

DialOption WithAuthority(std::string authority) {
  return [authority = std::move(authority)](DialOptions& o) { o.authority = authority; };
}

DialOption WithNoProxy() {
  return [](DialOptions& o) { o.no_proxy = true; };
}

DialOption WithResolvers(std::vector<std::shared_ptr<ResolverBuilder>> builders) {
  return [builders = std::move(builders)](DialOptions& o) {
    // A later builder replaces an earlier one with the same scheme.
    for (const auto& b : builders) o.resolvers[b->Scheme()] = b;
  };
}

ClientConn::ClientConn(std::shared_ptr<grpc::Channel> channel, DialOptions opts)
    : ClientConn(std::make_shared<Channels>(std::move(channel)), std::move(opts)) {}

ClientConn::ClientConn(std::shared_ptr<Channels> channels, DialOptions opts)
    : channels_(std::move(channels)), opts_(std::move(opts)) {
  // The innermost step of a unary call. It captures the channels and the credentials rather than
  // this, so the chain does not depend on the ClientConn's address. Credentials are added here,
  // after the interceptors, which see ctx without them.
  invoker_ = [channels = channels_, creds = opts_.per_rpc_credentials](const Context& ctx, std::string_view method,
                                                                       const google::protobuf::Message& req,
                                                                       google::protobuf::Message& reply) {
    auto call_ctx = WithCredentials(ctx, creds);
    if (!call_ctx) return call_ctx.error();
    auto ch = channels->Get(ctx);
    if (!ch) return ch.error();
    return RawInvoke(*ch, *call_ctx, method, req, reply);
  };
  // Wrapped from last to first, so the interceptor registered first ends up outermost: with A and
  // B a call goes through A, then B, then the step above.
  for (auto it = opts_.unary_interceptors.rbegin(); it != opts_.unary_interceptors.rend(); ++it) {
    invoker_ = [interceptor = *it, next = std::move(invoker_)](const Context& ctx, std::string_view method,
                                                                const google::protobuf::Message& req,
                                                                google::protobuf::Message& reply) {
      return interceptor(ctx, method, req, reply, next);
    };
  }
  streamer_ = [channels = channels_, creds = opts_.per_rpc_credentials](
                  const Context& ctx, const StreamDesc& desc, std::string_view method) -> Result<std::unique_ptr<ClientStream>> {
    if (Error err = ctx.Err()) return std::unexpected(CallError(ctx, grpc::Status(grpc::StatusCode::CANCELLED, "")));
    auto call_ctx = WithCredentials(ctx, creds);
    if (!call_ctx) return std::unexpected(call_ctx.error());
    auto ch = channels->Get(ctx);
    if (!ch) return std::unexpected(ch.error());
    return std::make_unique<RawClientStream>(*ch, *call_ctx, desc, method);
  };
  for (auto it = opts_.stream_interceptors.rbegin(); it != opts_.stream_interceptors.rend(); ++it) {
    streamer_ = [interceptor = *it, next = std::move(streamer_)](const Context& ctx, const StreamDesc& desc,
                                                                  std::string_view method) {
      return interceptor(ctx, desc, method, next);
    };
  }
}

ClientConn::~ClientConn() { channels_->Close(); }

std::shared_ptr<grpc::Channel> ClientConn::channel() const { return channels_->Current(); }

Error ClientConn::Connect(const Context& ctx) const {
  auto ch = channels_->Get(ctx);
  if (!ch) return ch.error();
  // The channel reports state changes, not the end of ctx: wait in short
  // steps so that a cancelled ctx is seen soon.
  constexpr auto kStep = std::chrono::milliseconds(50);
  for (;;) {
    // Asks an idle channel to connect. A failed attempt is not reported: gRPC tries again after a
    // backoff, and the loop goes on until the channel is ready or shut down or ctx ends.
    const grpc_connectivity_state state = (*ch)->GetState(/*try_to_connect=*/true);
    if (state == GRPC_CHANNEL_READY) return Error();
    if (state == GRPC_CHANNEL_SHUTDOWN) return status::Errorf(codes::Unavailable, "connection is closed");
    if (Error err = ctx.Err()) return err;
    auto until = std::chrono::system_clock::now() + kStep;
    // With 20 ms left the wait is 20 ms, not 50; a deadline already past gives a time in the past,
    // and the wait returns at once.
    if (auto deadline = ctx.Deadline()) {
      const auto left = std::chrono::duration_cast<std::chrono::system_clock::duration>(*deadline - Clock::now());
      until = std::min(until, std::chrono::system_clock::now() + left);
    }
    (void)(*ch)->WaitForStateChange(state, until);
  }
}

void ClientConn::Close() { channels_->Close(); }

Result<std::shared_ptr<ClientConn>> ClientConn::New(std::string_view target, DialOptions opts) {
  std::shared_ptr<ResolverBuilder> builder;
  Result<url::URL> parsed = std::unexpected(Error());
  // A target that does not parse, or whose scheme has no builder here, is left to gRPC's own
  // resolvers.
  if (!opts.resolvers.empty()) {
    parsed = url::Parse(target);
    if (parsed) {
      if (auto it = opts.resolvers.find(parsed->scheme); it != opts.resolvers.end()) builder = it->second;
    }
  }
  if (!builder) {
    auto channel = grpc::CreateCustomChannel(std::string(target), TransportCredentials(opts), ChannelArgs(opts));
    return std::make_shared<ClientConn>(std::move(channel), std::move(opts));
  }

  grpc::ChannelArguments args = ChannelArgs(opts);
  if (opts.authority.empty()) {
    // Calls name the endpoint the target was written with, not an address.
    std::string_view endpoint = parsed->path.empty() ? parsed->opaque : parsed->path;
    // A path "/node:443" gives the authority "node:443". The text is copied into args before
    // parsed, which endpoint points into, is moved from below.
    if (endpoint.starts_with('/')) endpoint.remove_prefix(1);
    args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, std::string(endpoint));
  }
  auto resolution = std::make_shared<Resolution>(std::move(args), TransportCredentials(opts));
  auto resolver = builder->Build(ResolverTarget{std::move(*parsed), std::string(target)}, *resolution);
  if (!resolver) return std::unexpected(resolver.error());
  resolution->Start(std::move(*resolver));
  return std::shared_ptr<ClientConn>(
      new ClientConn(std::make_shared<Channels>(std::move(resolution)), std::move(opts)));
}

Result<std::shared_ptr<ClientConn>> ClientConn::Dial(std::string_view target, DialOptions opts) {
  std::string grpc_target;
  if (target.starts_with("unix:")) {
    grpc_target = std::string(target);
  } else if (target.starts_with("tcp://")) {
    grpc_target = std::string(target.substr(6));
  } else if (target.find("://") == std::string_view::npos && !target.empty()) {
    grpc_target = std::string(target);
  } else {
    return std::unexpected(Errorf("unsupported address %q", target));
  }
  return New(grpc_target, std::move(opts));
}

std::shared_ptr<ClientConn> ClientConn::FromFd(int fd, DialOptions opts) {
  auto channel = grpc::CreateCustomInsecureChannelFromFd("fd:" + std::to_string(fd), fd, ChannelArgs(opts));
  return std::make_shared<ClientConn>(std::move(channel), std::move(opts));
}

std::shared_ptr<ClientConn> ClientConn::WithDialer(TransportDialer dialer, DialOptions opts) {
  // Nothing is dialled yet: the first call or Connect does that through Channels::Get.
  auto channels = std::make_shared<Channels>(std::move(dialer), ChannelArgs(opts));
  return std::shared_ptr<ClientConn>(new ClientConn(std::move(channels), std::move(opts)));
}

Error ClientConn::Invoke(const Context& ctx, std::string_view method, const google::protobuf::Message& req,
                         google::protobuf::Message& reply) const {
  return invoker_(ctx, method, req, reply);
}

Result<std::unique_ptr<ClientStream>> ClientConn::NewStream(const Context& ctx, const StreamDesc& desc,
                                                            std::string_view method) const {
  return streamer_(ctx, desc, method);
}

// For use after the one reply of a method that does not stream its answers. Reading on brings out
// the call's final status: ErrEOF is success, another error is passed on, and a second message is
// itself an error. The extra message is taken as a raw frame and not decoded.
Error RecvEnd(ClientStream& stream) {
  grpc::ByteBuffer extra;
  Error err = stream.RecvFrame(extra);
  if (!err) {
    return status::Errorf(codes::Internal,
                          "cardinality violation: expected <EOF> for non server-streaming RPCs, but received another "
                          "message");
  }
  if (Is(err, ErrEOF)) return Error();
  return err;
}

}  // namespace ostrel::rpc
