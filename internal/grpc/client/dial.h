// Dialling another server: the one way the system opens an RPC connection.
//
// `New` turns an address into a client connection:
//
//   tcp://host:port       plaintext to host:port
//   tls://host:port       TLS to host:port
//   unix:path             plaintext over a Unix socket, never through a proxy
//   dns:[//dns-server/]host[:port]
//                         plaintext to the addresses host resolves to
//   dns+tls:[//dns-server/]host[:port]
//                         TLS to those addresses; host is the name the
//                         server's certificate must carry and the authority
//                         of every call
//
// Every connection pings its server after 20 seconds without activity, also
// while no call is open (the servers' listeners allow a ping every 10
// seconds), ignores service configurations from name resolution and uses the
// default one instead: round-robin over the resolved addresses, and
// read-only calls retried after Unavailable. The DNS forms are resolved by
// the system's own resolvers when the caller installs them (the public
// `client` component's `WithOstrelDNSResolver`); otherwise "dns" is left to
// the library and "dns+tls" cannot be resolved.
//
// TLS trusts the system's certificate pool (the files named by SSL_CERT_FILE
// and SSL_CERT_DIR, or the TLS library's default locations), read once per
// process, and requires TLS 1.2 or later.
//
// Thread safety: every function may be called from any thread.
#ifndef OSTREL_INTERNAL_GRPC_CLIENT_DIAL_H_
#define OSTREL_INTERNAL_GRPC_CLIENT_DIAL_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/grpc/rpc/client.h"

namespace grpc {
class ChannelCredentials;
}  // namespace grpc

namespace ostrel::client {

// Wraps the transport credentials New has chosen for a connection.
class Handshaker {
 public:
  virtual ~Handshaker() = default;
  virtual std::shared_ptr<grpc::ChannelCredentials> ClientHandshake(
      std::shared_ptr<grpc::ChannelCredentials> creds) = 0;
};

struct dialConfig {
  std::shared_ptr<Handshaker> handshaker;
  std::vector<rpc::DialOption> grpcOpts;
};

// An option of New, applied in order.
using DialOption = std::function<void(dialConfig&)>;

// Appends options of the RPC runtime, applied after New's own.
DialOption WithGrpcOptions(std::vector<rpc::DialOption> opts);
DialOption WithHandshaker(std::shared_ptr<Handshaker> handshaker);

// A connection for address; nothing is sent until the first call, so an
// unreachable server shows as the failure of that call. ctx is not used.
Result<std::shared_ptr<rpc::ClientConn>> New(const Context& ctx, std::string_view raw_address,
                                             std::vector<DialOption> connOpts = {});

// Options that chain the correlation interceptor (the calling context's
// correlation ID as "X-Wendex-Correlation-ID") into every unary or
// streaming call.
rpc::DialOption UnaryInterceptor();
rpc::DialOption StreamInterceptor();

}  // namespace ostrel::client

#endif  // OSTREL_INTERNAL_GRPC_CLIENT_DIAL_H_
