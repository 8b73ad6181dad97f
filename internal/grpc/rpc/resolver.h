// Name resolvers installed per client connection.
//
// A connection whose target's scheme has a resolver among its dial options
// does not leave the target to the library: the resolver turns it into
// addresses (IP literals with ports) and hands every new list to the
// connection, which spreads calls over the addresses with the balancing
// policy of its service configuration and follows each change of the list.
//
// Thread safety: a resolver may call its ResolverConn from any thread, but
// not after its Close has returned. ResolveNow and Close may be called from
// any thread.
#ifndef OSTREL_INTERNAL_GRPC_RPC_RESOLVER_H_
#define OSTREL_INTERNAL_GRPC_RPC_RESOLVER_H_

#include <memory>
#include <string>
#include <vector>

#include "corvik/url/url.h"
#include "internal/base/error.h"

namespace ostrel::rpc {

// What a resolver found.
struct ResolverState {
  // "host:port" with an IP literal host ("[::1]:80" for IPv6), in the
  // order of the answer.
  std::vector<std::string> addresses;
};

// The connection's side of a resolver.
class ResolverConn {
 public:
  virtual ~ResolverConn() = default;
  // Hands over a new state; an error when the connection cannot use it
  // (an empty list: ErrBadResolverState).
  virtual Error UpdateState(ResolverState state) = 0;
  // Tells the connection that resolving failed. Addresses handed over
  // before stay in use.
  virtual void ReportError(Error err) = 0;
};

inline const Error ErrBadResolverState = NewError("bad resolver state");

class Resolver {
 public:
  virtual ~Resolver() = default;
  // Asks for a new resolution soon; never blocks.
  virtual void ResolveNow() = 0;
  // Stops the resolver; it no longer calls its connection afterwards.
  virtual void Close() = 0;
};

// The target as a resolver sees it: the dial target parsed as a URL, and
// its text.
struct ResolverTarget {
  url::URL url;
  std::string text;
};

class ResolverBuilder {
 public:
  virtual ~ResolverBuilder() = default;
  // The target scheme the resolvers of this builder serve, in lower case.
  virtual std::string Scheme() const = 0;
  // A resolver for target that reports to cc (which outlives it).
  virtual Result<std::unique_ptr<Resolver>> Build(const ResolverTarget& target, ResolverConn& cc) = 0;
};

}  // namespace ostrel::rpc

#endif  // OSTREL_INTERNAL_GRPC_RPC_RESOLVER_H_
