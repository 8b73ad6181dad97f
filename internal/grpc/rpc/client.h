// Client connections and calls.
//
// A ClientConn is a channel to one server (a Unix socket, a TCP address, a
// connected descriptor we own), or to the addresses a name resolves to, plus
// the client interceptors every call made through it passes. Creating one
// sends nothing: the library connects on the first call and reconnects by
// itself, except over a descriptor we own. Calls take the caller's Context:
// its deadline becomes the call's deadline, its outgoing metadata is sent,
// and cancelling it cancels the call.
//
// Thread safety: a ClientConn may be shared by any number of concurrent
// calls. A stream belongs to its caller (one sender and one receiver at a
// time).
#ifndef OSTREL_INTERNAL_GRPC_RPC_CLIENT_H_
#define OSTREL_INTERNAL_GRPC_RPC_CLIENT_H_

#include <google/protobuf/message.h>
#include <grpcpp/support/byte_buffer.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/grpc/metadata/metadata.h"
#include "internal/grpc/rpc/resolver.h"

namespace grpc {
class Channel;
class ChannelCredentials;
}  // namespace grpc

namespace ostrel::rpc {

// An open client stream.
class ClientStream {
 public:
  virtual ~ClientStream() = default;
  virtual const Context& context() const = 0;
  // ErrEOF once the call is over, whatever its status: RecvMsg tells that.
  virtual Error SendMsg(const google::protobuf::Message& msg) = 0;
  // Half-closes the sending side.
  virtual Error CloseSend() = 0;
  // The next response; ErrEOF when the call ended with status OK, the
  // call's status as an error otherwise.
  virtual Error RecvMsg(google::protobuf::Message& msg) = 0;
  // The same with messages as the bytes on the wire, undecoded.
  virtual Error SendFrame(const grpc::ByteBuffer& frame) = 0;
  virtual Error RecvFrame(grpc::ByteBuffer& frame) = 0;
  // The server's header metadata (waits for it).
  virtual metadata::MD Header() = 0;
  // The server's trailer metadata, once the call has ended.
  virtual metadata::MD Trailer() = 0;
};

struct StreamDesc {
  bool client_stream = false;
  bool server_stream = false;
  // The call's header waits for its first message and goes out with it, in
  // one write. Only for callers that send a message at once: until then
  // the server hears nothing of the call.
  bool header_with_first_message = false;
};

using UnaryInvoker = std::function<Error(const Context& ctx, std::string_view method,
                                         const google::protobuf::Message& req, google::protobuf::Message& reply)>;
using UnaryClientInterceptor =
    std::function<Error(const Context& ctx, std::string_view method, const google::protobuf::Message& req,
                        google::protobuf::Message& reply, const UnaryInvoker& invoker)>;
using Streamer = std::function<Result<std::unique_ptr<ClientStream>>(const Context& ctx, const StreamDesc& desc,
                                                                     std::string_view method)>;
using StreamClientInterceptor = std::function<Result<std::unique_ptr<ClientStream>>(
    const Context& ctx, const StreamDesc& desc, std::string_view method, const Streamer& streamer)>;

// Credentials attached to every call of a connection: metadata computed
// afresh for each call (a short-lived bearer token, say) and added to what
// the call sends after the client interceptors have run.
class PerRPCCredentials {
 public:
  virtual ~PerRPCCredentials() = default;
  virtual Result<metadata::MD> GetRequestMetadata(const Context& ctx) const = 0;
  // Whether the metadata may only travel over a secure transport.
  virtual bool RequireTransportSecurity() const = 0;
};

struct DialOptions {
  std::vector<UnaryClientInterceptor> unary_interceptors;    // first runs outermost
  std::vector<StreamClientInterceptor> stream_interceptors;  // first runs outermost
  // Applied in order; a failure ends the call with Unauthenticated.
  std::vector<std::shared_ptr<const PerRPCCredentials>> per_rpc_credentials;
  // A service configuration in the library's JSON form (load balancing,
  // retries); empty for none.
  std::string service_config_json;
  // Whether service configurations that name resolution supplies are
  // ignored in favour of service_config_json.
  bool disable_service_config_lookup = false;
  // Transport security; plaintext when unset.
  std::shared_ptr<grpc::ChannelCredentials> transport_credentials;
  // Keepalive: a ping after this long without activity (zero: the
  // library's default, no pings), and whether also while no call is open.
  Duration keepalive_time;
  bool keepalive_permit_without_calls = false;
  // The ":authority" of every call and the name the server's certificate
  // must carry; empty to derive it from the target.
  std::string authority;
  // Connect directly even when the environment names a proxy.
  bool no_proxy = false;
  // Resolvers by scheme, for targets that are not left to the library.
  std::map<std::string, std::shared_ptr<ResolverBuilder>> resolvers;
};

// One dial option: a change to DialOptions. Options apply in order, so a
// later one overrides an earlier one for single-valued settings and
// appends to lists.
using DialOption = std::function<void(DialOptions&)>;

DialOptions ApplyDialOptions(std::span<const DialOption> opts);

DialOption WithChainUnaryInterceptor(UnaryClientInterceptor interceptor);
DialOption WithChainStreamInterceptor(StreamClientInterceptor interceptor);
DialOption WithDefaultServiceConfig(std::string json);
DialOption WithDisableServiceConfig();
DialOption WithTransportCredentials(std::shared_ptr<grpc::ChannelCredentials> creds);
DialOption WithPerRPCCredentials(std::shared_ptr<const PerRPCCredentials> creds);
DialOption WithKeepalive(Duration time, bool permit_without_calls);
DialOption WithAuthority(std::string authority);
DialOption WithNoProxy();
// Installs builders for this connection, replacing an earlier builder of
// the same scheme.
DialOption WithResolvers(std::vector<std::shared_ptr<ResolverBuilder>> builders);

class ClientConn {
 public:
  // A connection to target in the library's form ("unix:/path",
  // "host:port", "dns:///host:port", "ipv4:addr:port,..."), or, when a
  // resolver for the target's scheme is installed, to the addresses that
  // resolver reports: a call waits for its first answer, and the
  // connection follows every later one. Sends nothing.
  static Result<std::shared_ptr<ClientConn>> New(std::string_view target, DialOptions opts = {});
  // Connects lazily to target: "unix:/path", "unix:///path", "tcp://host:port"
  // or "host:port".
  static Result<std::shared_ptr<ClientConn>> Dial(std::string_view target, DialOptions opts = {});
  // A connection over the connected stream socket fd, which it owns. Such a
  // connection never reconnects.
  static std::shared_ptr<ClientConn> FromFd(int fd, DialOptions opts = {});

  // What a connection that makes its own transports gets from its dialler:
  // a connected stream socket, which the connection owns, and a flag the
  // dialler raises once that transport has ended.
  struct Transport {
    int fd = -1;
    std::shared_ptr<const std::atomic<bool>> ended;
  };
  using TransportDialer = std::function<Result<Transport>()>;
  // A connection that dials its transport when a call first needs one, and
  // again for the next call once the transport has ended. A failed dial
  // fails that call with Unavailable.
  static std::shared_ptr<ClientConn> WithDialer(TransportDialer dialer, DialOptions opts = {});

  ClientConn(std::shared_ptr<grpc::Channel> channel, DialOptions opts);
  ~ClientConn();

  // The channel calls go over now; none before a dialling connection's
  // first call.
  std::shared_ptr<grpc::Channel> channel() const;

  // Runs a unary call through the interceptors.
  Error Invoke(const Context& ctx, std::string_view method, const google::protobuf::Message& req,
               google::protobuf::Message& reply) const;
  // Opens a stream through the interceptors.
  Result<std::unique_ptr<ClientStream>> NewStream(const Context& ctx, const StreamDesc& desc,
                                                  std::string_view method) const;

  // Waits until the connection is ready for calls, connecting it when it
  // has not connected yet and trying again after failures as calls would,
  // until ctx ends (its error then). Without it a connection connects on
  // its first call, and a server that is not there fails that call.
  Error Connect(const Context& ctx) const;

  // Lets go of the transport and stops the resolver; calls made later fail
  // with Unavailable. Calls in flight keep what they have until they end.
  void Close();

  // Where the calls of a connection find their channel.
  class Channels;

 private:
  ClientConn(std::shared_ptr<Channels> channels, DialOptions opts);

  std::shared_ptr<Channels> channels_;
  DialOptions opts_;
  UnaryInvoker invoker_;
  Streamer streamer_;
};

// Waits for the end of a call whose one response has been read: nothing
// when it ended well, its status when not, and Internal when the server
// sent another response.
Error RecvEnd(ClientStream& stream);

// Typed views of client streams, for the generated clients.
template <typename Resp>
class ClientReader {
 public:
  explicit ClientReader(std::unique_ptr<ClientStream> stream) : stream_(std::move(stream)) {}
  // The next response; ErrEOF after the last one of a successful call.
  Result<Resp> Recv() {
    Resp msg;
    if (Error err = stream_->RecvMsg(msg)) return std::unexpected(err);
    return msg;
  }
  ClientStream& stream() { return *stream_; }

 private:
  std::unique_ptr<ClientStream> stream_;
};

template <typename Req, typename Resp>
class ClientWriter {
 public:
  explicit ClientWriter(std::unique_ptr<ClientStream> stream) : stream_(std::move(stream)) {}
  Error Send(const Req& msg) { return stream_->SendMsg(msg); }
  // Half-closes and waits for the one response and the call's end: the
  // answer counts only with the status that follows it, by when the
  // server's handler has returned.
  Result<Resp> CloseAndRecv() {
    if (Error err = stream_->CloseSend()) return std::unexpected(err);
    Resp msg;
    if (Error err = stream_->RecvMsg(msg)) return std::unexpected(err);
    if (Error err = RecvEnd(*stream_)) return std::unexpected(err);
    return msg;
  }
  ClientStream& stream() { return *stream_; }

 private:
  std::unique_ptr<ClientStream> stream_;
};

template <typename Req, typename Resp>
class ClientReaderWriter {
 public:
  explicit ClientReaderWriter(std::unique_ptr<ClientStream> stream) : stream_(std::move(stream)) {}
  Error Send(const Req& msg) { return stream_->SendMsg(msg); }
  Error CloseSend() { return stream_->CloseSend(); }
  Result<Resp> Recv() {
    Resp msg;
    if (Error err = stream_->RecvMsg(msg)) return std::unexpected(err);
    return msg;
  }
  ClientStream& stream() { return *stream_; }

 private:
  std::unique_ptr<ClientStream> stream_;
};

// Calls, as the generated clients make them.
template <typename Resp>
Result<Resp> UnaryCall(const ClientConn& conn, const Context& ctx, std::string_view method,
                       const google::protobuf::Message& req) {
  Resp resp;
  if (Error err = conn.Invoke(ctx, method, req, resp)) return std::unexpected(err);
  return resp;
}

template <typename Resp>
Result<ClientReader<Resp>> ServerStreamCall(const ClientConn& conn, const Context& ctx, std::string_view method,
                                            const google::protobuf::Message& req) {
  auto stream = conn.NewStream(ctx, StreamDesc{false, true}, method);
  if (!stream) return std::unexpected(stream.error());
  // A call that the server has already ended refuses the request with
  // ErrEOF; the first Recv then gives the call's status.
  if (Error err = (*stream)->SendMsg(req); err && !Is(err, ErrEOF)) return std::unexpected(err);
  if (Error err = (*stream)->CloseSend()) return std::unexpected(err);
  return ClientReader<Resp>(std::move(*stream));
}

template <typename Req, typename Resp>
Result<ClientWriter<Req, Resp>> ClientStreamCall(const ClientConn& conn, const Context& ctx, std::string_view method) {
  auto stream = conn.NewStream(ctx, StreamDesc{true, false}, method);
  if (!stream) return std::unexpected(stream.error());
  return ClientWriter<Req, Resp>(std::move(*stream));
}

template <typename Req, typename Resp>
Result<ClientReaderWriter<Req, Resp>> BidiStreamCall(const ClientConn& conn, const Context& ctx,
                                                     std::string_view method) {
  auto stream = conn.NewStream(ctx, StreamDesc{true, true}, method);
  if (!stream) return std::unexpected(stream.error());
  return ClientReaderWriter<Req, Resp>(std::move(*stream));
}

}  // namespace ostrel::rpc

#endif  // OSTREL_INTERNAL_GRPC_RPC_CLIENT_H_
