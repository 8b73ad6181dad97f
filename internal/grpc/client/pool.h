// Pool: one client connection per (server address, token), shared by every
// caller that asks for that pair.
//
// The pool owns its connections: callers use them and never close them;
// Close closes all and forgets them, and the pool stays usable. A
// connection that has gone bad stays (the library reconnects it). The
// token, when not empty, puts a version-2 bearer token on every call of
// its connection.
//
// Creating a connection (which with HealthCheckDialer includes the health
// check) does not hold up Dial calls for other pairs: a peer that does not
// answer delays only the callers of its own pair, and a pair is never
// dialled twice at once.
//
// Thread safety: Dial and Close may be called from any thread.
#ifndef OSTREL_INTERNAL_GRPC_CLIENT_POOL_H_
#define OSTREL_INTERNAL_GRPC_CLIENT_POOL_H_

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/grpc/rpc/client.h"

namespace ostrel::client {

using Dialer = std::function<Result<std::shared_ptr<rpc::ClientConn>>(
    const Context& ctx, std::string_view address, const std::vector<rpc::DialOption>& opts)>;

class Pool;
using PoolOption = std::function<void(Pool&)>;

// Replaces the dialer; the default one dials with New, handing the options
// over as WithGrpcOptions.
PoolOption WithDialer(Dialer dialer);
// Replaces the options every new connection gets (before its token's).
PoolOption WithDialOptions(std::vector<rpc::DialOption> opts);

class Pool {
 public:
  explicit Pool(std::vector<PoolOption> opts = {});
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // The pool's connection for (address, token), dialled on first use.
  // Fails with "address is empty", "could not dial source: %w" around the
  // dialer's failure (nothing is kept, the next Dial tries again), or the
  // same around ctx's error when ctx ends while another caller dials the
  // pair.
  Result<std::shared_ptr<rpc::ClientConn>> Dial(const Context& ctx, std::string_view address, std::string_view token);

  // Closes and forgets every connection; the first close error.
  Error Close();

 private:
  friend PoolOption WithDialer(Dialer dialer);
  friend PoolOption WithDialOptions(std::vector<rpc::DialOption> opts);

  struct poolKey {
    std::string address;
    std::string token;
    auto operator<=>(const poolKey&) const = default;
  };

  Result<std::shared_ptr<rpc::ClientConn>> getOrCreateConnection(const Context& ctx, std::string_view address,
                                                                 std::string_view token);

  std::shared_mutex lock_;
  std::map<poolKey, std::shared_ptr<rpc::ClientConn>> conns_;  // guarded by lock_
  // Pairs being dialled, each by one caller; others wait for dialled_.
  std::set<poolKey> dialling_;  // guarded by lock_
  std::condition_variable_any dialled_;
  Dialer dialer_;
  std::vector<rpc::DialOption> dialOptions_;
};

std::unique_ptr<Pool> NewPool(std::vector<PoolOption> opts = {});

// A dialer that dials through base and then asks the standard health
// service (with an empty service name, under the caller's context); when
// the check fails it closes the connection and returns the check's error.
Dialer HealthCheckDialer(Dialer base);

}  // namespace ostrel::client

#endif  // OSTREL_INTERNAL_GRPC_CLIENT_POOL_H_
