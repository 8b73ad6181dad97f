#include "internal/grpc/rpc/client.h"

#include <grpcpp/create_channel_posix.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/support/sync_stream.h>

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

ClientConn::ClientConn(std::shared_ptr<grpc::Channel> channel, DialOptions opts)
    : channel_(std::move(channel)), opts_(std::move(opts)) {
  invoker_ = [ch = channel_, creds = opts_.per_rpc_credentials](const Context& ctx, std::string_view method,
                                                                const google::protobuf::Message& req,
                                                                google::protobuf::Message& reply) {
    auto call_ctx = WithCredentials(ctx, creds);
    if (!call_ctx) return call_ctx.error();
    return RawInvoke(ch, *call_ctx, method, req, reply);
  };
  for (auto it = opts_.unary_interceptors.rbegin(); it != opts_.unary_interceptors.rend(); ++it) {
    invoker_ = [interceptor = *it, next = std::move(invoker_)](const Context& ctx, std::string_view method,
                                                                const google::protobuf::Message& req,
                                                                google::protobuf::Message& reply) {
      return interceptor(ctx, method, req, reply, next);
    };
  }
  streamer_ = [ch = channel_, creds = opts_.per_rpc_credentials](
                  const Context& ctx, const StreamDesc&, std::string_view method) -> Result<std::unique_ptr<ClientStream>> {
    if (Error err = ctx.Err()) return std::unexpected(CallError(ctx, grpc::Status(grpc::StatusCode::CANCELLED, "")));
    auto call_ctx = WithCredentials(ctx, creds);
    if (!call_ctx) return std::unexpected(call_ctx.error());
    return std::make_unique<RawClientStream>(ch, *call_ctx, method);
  };
  for (auto it = opts_.stream_interceptors.rbegin(); it != opts_.stream_interceptors.rend(); ++it) {
    streamer_ = [interceptor = *it, next = std::move(streamer_)](const Context& ctx, const StreamDesc& desc,
                                                                  std::string_view method) {
      return interceptor(ctx, desc, method, next);
    };
  }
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
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(-1);
  if (!opts.service_config_json.empty()) args.SetServiceConfigJSON(opts.service_config_json);
  auto channel = grpc::CreateCustomChannel(grpc_target, grpc::InsecureChannelCredentials(), args);
  return std::make_shared<ClientConn>(std::move(channel), std::move(opts));
}

std::shared_ptr<ClientConn> ClientConn::FromFd(int fd, DialOptions opts) {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(-1);
  if (!opts.service_config_json.empty()) args.SetServiceConfigJSON(opts.service_config_json);
  auto channel = grpc::CreateCustomInsecureChannelFromFd("fd:" + std::to_string(fd), fd, args);
  return std::make_shared<ClientConn>(std::move(channel), std::move(opts));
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
