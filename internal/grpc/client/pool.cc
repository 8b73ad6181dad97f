/*
 * Finds a pooled connection in two steps: a search of conns_ under a shared lock, then, on a miss,
 * an exclusive section that waits for a dial in progress or claims the pair in dialling_. The
 * claimant dials with no lock held, then takes lock_ again to drop the claim, store a success and
 * wake the waiters. The constructor applies the options before the pool can be shared; dialer_ and
 * dialOptions_ are read later without the lock.
 */
#include "internal/grpc/client/pool.h"

#include "auth/auth.h"
#include "grpc/health/v1/health.ostrel.h"
#include "internal/base/format.h"
#include "internal/grpc/client/dial.h"

namespace ostrel::client {

PoolOption WithDialer(Dialer dialer) {
  return [dialer = std::move(dialer)](Pool& p) { p.dialer_ = dialer; };
}

PoolOption WithDialOptions(std::vector<rpc::DialOption> opts) {
  return [opts = std::move(opts)](Pool& p) { p.dialOptions_ = opts; };
}

Pool::Pool(std::vector<PoolOption> opts) {
  dialer_ = [](const Context& ctx, std::string_view address, const std::vector<rpc::DialOption>& dial_opts) {
    return New(ctx, address, {WithGrpcOptions(dial_opts)});
  };
  // Runs after the default dialer is set, so that WithDialer can replace it; of two options of one
  // kind the later wins.
  for (const auto& opt : opts) opt(*this);
}

Pool::~Pool() { (void)Close(); }

std::unique_ptr<Pool> NewPool(std::vector<PoolOption> opts) { return std::make_unique<Pool>(std::move(opts)); }

Result<std::shared_ptr<rpc::ClientConn>> Pool::Dial(const Context& ctx, std::string_view address,
                                                    std::string_view token) {
  return getOrCreateConnection(ctx, address, token);
}

Result<std::shared_ptr<rpc::ClientConn>> Pool::getOrCreateConnection(const Context& ctx, std::string_view address,
                                                                     std::string_view token) {
  if (address.empty()) return std::unexpected(NewError("address is empty"));
  const poolKey key{std::string(address), std::string(token)};
  {
    std::shared_lock lock(lock_);
    if (auto it = conns_.find(key); it != conns_.end()) return it->second;
  }

  {
    // Takes lock_ before notifying, so the wake cannot fall between a waiter's ctx.Done() check
    // and its wait, where it would be lost.
    ContextCallback on_done = ctx.OnDone([this] {
      std::lock_guard lock(lock_);
      dialled_.notify_all();
    });
    std::unique_lock lock(lock_);
    for (;;) {
      if (auto it = conns_.find(key); it != conns_.end()) return it->second;
      if (!dialling_.contains(key)) break;
      // Another caller dials this pair; its failure leaves the pair to us.
      if (ctx.Done()) return std::unexpected(Errorf("could not dial source: %w", ctx.Err()));
      dialled_.wait(lock);
    }
    dialling_.insert(key);
  }

  std::vector<rpc::DialOption> opts = dialOptions_;
  if (!token.empty()) opts.push_back(rpc::WithPerRPCCredentials(auth::RPCCredentialsV2(std::string(token))));
  auto conn = dialer_(ctx, address, opts);

  std::lock_guard lock(lock_);
  // Dropped on failure too, or later callers would wait on a dial that is over. With three
  // waiting, a failure lets one claim the pair while two wait again.
  dialling_.erase(key);
  dialled_.notify_all();
  if (!conn) return std::unexpected(Errorf("could not dial source: %w", conn.error()));
  conns_[key] = *conn;
  return conn;
}

Error Pool::Close() {
  // Swapped out under the lock and closed after it, so a slow close holds up no Dial.
  std::map<poolKey, std::shared_ptr<rpc::ClientConn>> conns;
  {
    std::lock_guard lock(lock_);
    conns.swap(conns_);
  }
  // Closing a connection cannot fail, so neither can this.
  for (auto& [key, conn] : conns) conn->Close();
  return Error();
}

Dialer HealthCheckDialer(Dialer base) {
  return [base = std::move(base)](const Context& ctx, std::string_view address,
                                  const std::vector<rpc::DialOption>& opts) -> Result<std::shared_ptr<rpc::ClientConn>> {
    auto conn = base(ctx, address, opts);
    if (!conn) return conn;
    auto resp = ::grpc::health::v1::HealthClient(*conn).Check(ctx, ::grpc::health::v1::HealthCheckRequest());
    if (!resp) {
      (*conn)->Close();
      return std::unexpected(resp.error());
    }
    return conn;
  };
}

}  // namespace ostrel::client
