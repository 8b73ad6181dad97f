// The system's own name resolver for the "dns" and "dns+tls" address forms.
//
// A resolver looks the target's host up, hands the addresses (joined with
// the target's port) to its connection, and looks again after RefreshRate;
// a failed lookup is retried after the back-off strategy's delay for the
// number of failures in a row. A connection can ask for an early lookup
// with ResolveNow. With an authority ("dns://10.0.0.53/node1:8075") the
// lookups ask that DNS server (port 53 by default) instead of the system's
// resolver. An IP-literal target resolves to itself once, with no task.
//
// Thread safety: builders and the configuration they share may serve any
// number of connections at once; each resolver has one watcher task, which
// alone looks names up and talks to its connection.
#ifndef OSTREL_INTERNAL_GRPC_DNSRESOLVER_RESOLVER_H_
#define OSTREL_INTERNAL_GRPC_DNSRESOLVER_RESOLVER_H_

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "internal/backoff/backoff.h"
#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/grpc/dnsresolver/lookup.h"
#include "internal/grpc/rpc/resolver.h"
#include "internal/log/logger.h"

namespace ostrel::dnsresolver {

struct BuilderConfig {
  // The time between successful lookups.
  Duration RefreshRate;
  // The limit of one lookup; zero means 15 seconds.
  Duration LookupTimeout;
  log::Logger Logger;
  std::shared_ptr<backoff::Strategy> Backoff;
  // The port of targets that name none.
  std::string DefaultGrpcPort;
};

// Builds resolvers for "dns" targets; every resolver shares the
// configuration.
class Builder final : public rpc::ResolverBuilder {
 public:
  explicit Builder(std::shared_ptr<const BuilderConfig> opts) : opts_(std::move(opts)) {}
  std::string Scheme() const override { return "dns"; }
  Result<std::unique_ptr<rpc::Resolver>> Build(const rpc::ResolverTarget& target, rpc::ResolverConn& cc) override;

 private:
  std::shared_ptr<const BuilderConfig> opts_;
};

std::shared_ptr<Builder> NewBuilder(std::shared_ptr<const BuilderConfig> opts);

// The same resolvers for "dns+tls" targets (TLS is the dialler's part).
std::shared_ptr<rpc::ResolverBuilder> NewTLSPlusDNSBuilder(std::shared_ptr<Builder> builder);

// The lookup for a target's authority: the system's resolver when it is
// empty, else the DNS server it names.
Result<std::shared_ptr<dnsLookuper>> findDNSLookup(std::string_view authority);

// The resolver of one connection with a host-name target.
class dnsResolver final : public rpc::Resolver {
 public:
  struct Params {
    log::Logger logger;  // with the field "target"
    std::shared_ptr<backoff::Strategy> retry;
    std::string host;
    std::string port;
    Duration refresh_rate;
    Duration lookup_timeout;
    std::shared_ptr<dnsLookuper> lookup;
  };
  // Starts the watcher task, which reports to cc.
  dnsResolver(Params params, rpc::ResolverConn& cc);
  ~dnsResolver() override;

  void ResolveNow() override;
  // Ends the watcher task, cancelling a lookup under way, and waits for it.
  void Close() override;

 private:
  void watcher();
  // One lookup: the state to hand over, or the failure.
  Result<rpc::ResolverState> resolve();

  const Params p_;
  rpc::ResolverConn& cc_;
  Context ctx_;
  CancelFunc cancel_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool req_ = false;  // the queue of resolve requests, room for one

  std::thread wg_;
};

}  // namespace ostrel::dnsresolver

#endif  // OSTREL_INTERNAL_GRPC_DNSRESOLVER_RESOLVER_H_
