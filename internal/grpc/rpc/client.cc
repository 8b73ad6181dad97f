#include "internal/grpc/rpc/client.h"

#include <grpcpp/create_channel_posix.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/support/sync_stream.h>

#include <mutex>

#include "internal/grpc/rpc/codec.h"
#include "internal/grpc/status/status.h"

namespace ostrel::rpc {

namespace {

using RawClientReaderWriter = grpc::ClientReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>;

Error FromGrpc(const grpc::Status& st) { return status::Status::FromGrpc(st).Err(); }

metadata::MD ToMD(const std::multimap<grpc::string_ref, grpc::string_ref>& in) {
  metadata::MD md;
  for (const auto& [k, v] : in) md.Append(std::string_view(k.data(), k.size()), std::string(v.data(), v.size()));
  return md;
}

// Carries ctx's deadline and outgoing metadata onto the library's call
// context.
void Prepare(const Context& ctx, grpc::ClientContext& cctx) {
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
  if (Error err = ctx.Err(); err && (st.error_code() == grpc::StatusCode::CANCELLED ||
                                     st.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED)) {
    return status::Errorf(err == ErrDeadlineExceeded ? codes::DeadlineExceeded : codes::Canceled, "%s",
                          err.Message());
  }
  return FromGrpc(st);
}

class RawClientStream final : public ClientStream {
 public:
  RawClientStream(std::shared_ptr<grpc::Channel> channel, const Context& ctx, std::string_view method)
      : channel_(std::move(channel)), ctx_(ctx), method_(method) {
    Prepare(ctx_, cctx_);
    stream_.reset(grpc::internal::ClientReaderWriterFactory<grpc::ByteBuffer, grpc::ByteBuffer>::Create(
        channel_.get(), grpc::internal::RpcMethod(method_.c_str(), grpc::internal::RpcMethod::BIDI_STREAMING),
        &cctx_));
    on_done_ = ctx_.OnDone([this] { cctx_.TryCancel(); });
  }

  ~RawClientStream() override {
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
    if (finished_) return final_error_ ? final_error_ : ErrEOF;
    // A failed write means the call is over; its status tells why.
    if (!stream_->Write(frame)) return ErrEOF;
    return Error();
  }

  Error CloseSend() override {
    if (!finished_) stream_->WritesDone();
    return Error();
  }

  Error RecvMsg(google::protobuf::Message& msg) override {
    grpc::ByteBuffer buf;
    if (Error err = RecvFrame(buf)) return err;
    return Decode(&buf, msg);
  }

  Error RecvFrame(grpc::ByteBuffer& frame) override {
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
      stream_->WaitForInitialMetadata();
      header_received_ = true;
    }
    return ToMD(cctx_.GetServerInitialMetadata());
  }

  metadata::MD Trailer() override { return finished_ ? ToMD(cctx_.GetServerTrailingMetadata()) : metadata::MD(); }

 private:
  std::shared_ptr<grpc::Channel> channel_;
  Context ctx_;
  std::string method_;
  grpc::ClientContext cctx_;
  std::unique_ptr<RawClientReaderWriter> stream_;
  ContextCallback on_done_;
  bool finished_ = false;
  bool header_received_ = false;
  Error final_error_;
};

Error RawInvoke(const std::shared_ptr<grpc::Channel>& channel, const Context& ctx, std::string_view method,
                const google::protobuf::Message& req, google::protobuf::Message& reply) {
  if (Error err = ctx.Err()) return CallError(ctx, grpc::Status(grpc::StatusCode::CANCELLED, err.Message()));
  auto buf = Encode(req);
  if (!buf) return buf.error();
  grpc::ClientContext cctx;
  Prepare(ctx, cctx);
  ContextCallback on_done = ctx.OnDone([&cctx] { cctx.TryCancel(); });
  const std::string name(method);
  grpc::ByteBuffer resp;
  const grpc::Status st = grpc::internal::BlockingUnaryCall<grpc::ByteBuffer, grpc::ByteBuffer>(
      channel.get(), grpc::internal::RpcMethod(name.c_str(), grpc::internal::RpcMethod::NORMAL_RPC), &cctx, *buf,
      &resp);
  on_done.Stop();
  if (!st.ok()) return CallError(ctx, st);
  return Decode(&resp, reply);
}

// ctx with the outgoing metadata of every credential appended.
Result<Context> WithCredentials(const Context& ctx,
                                const std::vector<std::shared_ptr<const PerRPCCredentials>>& creds) {
  if (creds.empty()) return ctx;
  const metadata::MD* outgoing = metadata::FromOutgoingContext(ctx);
  metadata::MD md = outgoing ? *outgoing : metadata::MD();
  for (const auto& c : creds) {
    auto extra = c->GetRequestMetadata(ctx);
    if (!extra) return std::unexpected(status::Errorf(codes::Unauthenticated, "per-RPC credentials: %v", extra.error()));
    for (const auto& [key, values] : *extra) {
      for (const auto& v : values) md.Append(key, v);
    }
  }
  return metadata::NewOutgoingContext(ctx, std::move(md));
}

}  // namespace

class ClientConn::Channels {
 public:
  explicit Channels(std::shared_ptr<grpc::Channel> fixed) : channel_(std::move(fixed)) {}
  Channels(TransportDialer dialer, grpc::ChannelArguments args) : dialer_(std::move(dialer)), args_(std::move(args)) {}

  // The channel for the next call: the current one, or a new one over a
  // fresh transport when there is none yet or the last one has ended.
  Result<std::shared_ptr<grpc::Channel>> Get() {
    std::lock_guard lock(mu_);
    if (closed_) return std::unexpected(status::Errorf(codes::Unavailable, "grpc: the client connection is closing"));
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
    std::lock_guard lock(mu_);
    return channel_;
  }

  void Close() {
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
};

ClientConn::ClientConn(std::shared_ptr<grpc::Channel> channel, DialOptions opts)
    : ClientConn(std::make_shared<Channels>(std::move(channel)), std::move(opts)) {}

ClientConn::ClientConn(std::shared_ptr<Channels> channels, DialOptions opts)
    : channels_(std::move(channels)), opts_(std::move(opts)) {
  invoker_ = [channels = channels_, creds = opts_.per_rpc_credentials](const Context& ctx, std::string_view method,
                                                                       const google::protobuf::Message& req,
                                                                       google::protobuf::Message& reply) {
    auto call_ctx = WithCredentials(ctx, creds);
    if (!call_ctx) return call_ctx.error();
    auto ch = channels->Get();
    if (!ch) return ch.error();
    return RawInvoke(*ch, *call_ctx, method, req, reply);
  };
  for (auto it = opts_.unary_interceptors.rbegin(); it != opts_.unary_interceptors.rend(); ++it) {
    invoker_ = [interceptor = *it, next = std::move(invoker_)](const Context& ctx, std::string_view method,
                                                                const google::protobuf::Message& req,
                                                                google::protobuf::Message& reply) {
      return interceptor(ctx, method, req, reply, next);
    };
  }
  streamer_ = [channels = channels_, creds = opts_.per_rpc_credentials](
                  const Context& ctx, const StreamDesc&, std::string_view method) -> Result<std::unique_ptr<ClientStream>> {
    if (Error err = ctx.Err()) return std::unexpected(CallError(ctx, grpc::Status(grpc::StatusCode::CANCELLED, "")));
    auto call_ctx = WithCredentials(ctx, creds);
    if (!call_ctx) return std::unexpected(call_ctx.error());
    auto ch = channels->Get();
    if (!ch) return std::unexpected(ch.error());
    return std::make_unique<RawClientStream>(*ch, *call_ctx, method);
  };
  for (auto it = opts_.stream_interceptors.rbegin(); it != opts_.stream_interceptors.rend(); ++it) {
    streamer_ = [interceptor = *it, next = std::move(streamer_)](const Context& ctx, const StreamDesc& desc,
                                                                  std::string_view method) {
      return interceptor(ctx, desc, method, next);
    };
  }
}

ClientConn::~ClientConn() = default;

std::shared_ptr<grpc::Channel> ClientConn::channel() const { return channels_->Current(); }

void ClientConn::Close() { channels_->Close(); }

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
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(-1);
  if (!opts.service_config_json.empty()) args.SetServiceConfigJSON(opts.service_config_json);
  auto channel = grpc::CreateCustomChannel(grpc_target, grpc::InsecureChannelCredentials(), args);
  return std::make_shared<ClientConn>(std::move(channel), std::move(opts));
}

namespace {
grpc::ChannelArguments FdChannelArgs(const DialOptions& opts) {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(-1);
  if (!opts.service_config_json.empty()) args.SetServiceConfigJSON(opts.service_config_json);
  return args;
}
}  // namespace

std::shared_ptr<ClientConn> ClientConn::FromFd(int fd, DialOptions opts) {
  auto channel = grpc::CreateCustomInsecureChannelFromFd("fd:" + std::to_string(fd), fd, FdChannelArgs(opts));
  return std::make_shared<ClientConn>(std::move(channel), std::move(opts));
}

std::shared_ptr<ClientConn> ClientConn::WithDialer(TransportDialer dialer, DialOptions opts) {
  auto channels = std::make_shared<Channels>(std::move(dialer), FdChannelArgs(opts));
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

}  // namespace ostrel::rpc
