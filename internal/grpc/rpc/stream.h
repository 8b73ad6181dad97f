// Server-side streams: how a handler and the interceptors around it see one
// call. Every call, unary or streaming, is a ServerStream underneath; typed
// wrappers give handlers the request and response types of their RPC.
//
// Thread safety: a stream belongs to the call's handler. Sending from one
// thread and receiving from another is allowed; two concurrent senders (or
// receivers) are not.
#ifndef OSTREL_INTERNAL_GRPC_RPC_STREAM_H_
#define OSTREL_INTERNAL_GRPC_RPC_STREAM_H_

#include <google/protobuf/message.h>
#include <grpcpp/support/byte_buffer.h>

#include <memory>
#include <optional>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/grpc/metadata/metadata.h"

namespace ostrel::rpc {

using MessagePtr = std::unique_ptr<google::protobuf::Message>;

class ServerStream {
 public:
  virtual ~ServerStream() = default;

  // The call's context: its deadline, incoming metadata and cancellation.
  virtual const Context& context() const = 0;
  // Decodes the next request into msg; ErrEOF once the client has closed
  // its side.
  virtual Error RecvMsg(google::protobuf::Message& msg) = 0;
  virtual Error SendMsg(const google::protobuf::Message& msg) = 0;
  // The same with messages as the bytes on the wire, undecoded (a proxy's
  // view of a call).
  virtual Error RecvFrame(grpc::ByteBuffer& frame) = 0;
  virtual Error SendFrame(const grpc::ByteBuffer& frame) = 0;
  // Header metadata, sent with the first response (or by SendHeader).
  virtual Error SetHeader(const metadata::MD& md) = 0;
  virtual Error SendHeader(const metadata::MD& md) = 0;
  // Trailer metadata, sent with the status.
  virtual void SetTrailer(const metadata::MD& md) = 0;

  // From now on a receive that waits for the client gives up once ctx is
  // done and returns ctx's error. The receive stays in flight, and the next
  // one gets what it brings. So a handler that has its answer may return,
  // and the call end with its status, while the client still has its side
  // open and a thread of the handler was waiting for it.
  virtual void AbortReceivesWith(const Context& ctx) = 0;
};

// A stream that forwards to another, for interceptors that change part of
// it: the context, or what RecvMsg and SendMsg do.
class WrappedServerStream : public ServerStream {
 public:
  explicit WrappedServerStream(ServerStream& inner) : inner_(inner) {}
  WrappedServerStream(ServerStream& inner, Context ctx) : inner_(inner), ctx_(std::move(ctx)) {}

  const Context& context() const override { return ctx_ ? *ctx_ : inner_.context(); }
  Error RecvMsg(google::protobuf::Message& msg) override { return inner_.RecvMsg(msg); }
  Error SendMsg(const google::protobuf::Message& msg) override { return inner_.SendMsg(msg); }
  Error RecvFrame(grpc::ByteBuffer& frame) override { return inner_.RecvFrame(frame); }
  Error SendFrame(const grpc::ByteBuffer& frame) override { return inner_.SendFrame(frame); }
  Error SetHeader(const metadata::MD& md) override { return inner_.SetHeader(md); }
  Error SendHeader(const metadata::MD& md) override { return inner_.SendHeader(md); }
  void SetTrailer(const metadata::MD& md) override { inner_.SetTrailer(md); }
  void AbortReceivesWith(const Context& ctx) override { inner_.AbortReceivesWith(ctx); }

  ServerStream& inner() { return inner_; }

 private:
  ServerStream& inner_;
  std::optional<Context> ctx_;
};

// A stream whose first RecvMsg yields a message received earlier (by an
// interceptor that had to look at it) and later ones read on.
class ReplayServerStream final : public WrappedServerStream {
 public:
  ReplayServerStream(ServerStream& inner, MessagePtr first)
      : WrappedServerStream(inner), first_(std::move(first)) {}
  Error RecvMsg(google::protobuf::Message& msg) override;
  Error RecvFrame(grpc::ByteBuffer& frame) override;

 private:
  MessagePtr first_;
};

// The handler's view of a server-streaming call.
template <typename Resp>
class ServerWriter {
 public:
  explicit ServerWriter(ServerStream& stream) : stream_(stream) {}
  Error Send(const Resp& msg) { return stream_.SendMsg(msg); }
  const Context& context() const { return stream_.context(); }
  ServerStream& stream() { return stream_; }

 private:
  ServerStream& stream_;
};

// The handler's view of a client-streaming call.
template <typename Req, typename Resp>
class ServerReader {
 public:
  explicit ServerReader(ServerStream& stream) : stream_(stream) {}
  // The next request, or ErrEOF.
  Result<Req> Recv() {
    Req msg;
    if (Error err = stream_.RecvMsg(msg)) return std::unexpected(err);
    return msg;
  }
  // Sends the one response; the status follows when the handler returns.
  Error SendAndClose(const Resp& msg) { return stream_.SendMsg(msg); }
  const Context& context() const { return stream_.context(); }
  ServerStream& stream() { return stream_; }

 private:
  ServerStream& stream_;
};

// The handler's view of a bidirectional call.
template <typename Req, typename Resp>
class ServerReaderWriter {
 public:
  explicit ServerReaderWriter(ServerStream& stream) : stream_(stream) {}
  Result<Req> Recv() {
    Req msg;
    if (Error err = stream_.RecvMsg(msg)) return std::unexpected(err);
    return msg;
  }
  Error Send(const Resp& msg) { return stream_.SendMsg(msg); }
  const Context& context() const { return stream_.context(); }
  ServerStream& stream() { return stream_; }

 private:
  ServerStream& stream_;
};

}  // namespace ostrel::rpc

#endif  // OSTREL_INTERNAL_GRPC_RPC_STREAM_H_
