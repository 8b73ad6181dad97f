/*
 * Turns a target into either a one-time address or a running watcher. Build parses the endpoint,
 * reports an IP literal straight away, and otherwise picks a lookuper and starts a dnsResolver,
 * whose thread alternates between resolve and a timed wait. ResolveNow and Close reach that thread
 * through mu_ and cv_, with req_ and the cancelled ctx_ as the conditions it wakes for.
 */
#include "internal/grpc/dnsresolver/resolver.h"

#include "internal/base/format.h"
#include "internal/grpc/dnsresolver/target.h"
#include "internal/structerr/structerr.h"

namespace ostrel::dnsresolver {

namespace {

constexpr Duration kDefaultLookupTimeout = 15 * kSecond;

class noopResolver final : public rpc::Resolver {
 public:
  void ResolveNow() override {}
  void Close() override {}
};

class tlsPlusDNSBuilder final : public rpc::ResolverBuilder {
 public:
  explicit tlsPlusDNSBuilder(std::shared_ptr<Builder> builder) : builder_(std::move(builder)) {}
  std::string Scheme() const override { return "dns+tls"; }
  Result<std::unique_ptr<rpc::Resolver>> Build(const rpc::ResolverTarget& target, rpc::ResolverConn& cc) override {
    return builder_->Build(target, cc);
  }

 private:
  std::shared_ptr<Builder> builder_;
};

// A DNS failure that says the name has no addresses, rather than that the
// lookup could not be made: the answer is an empty list.
Result<std::vector<std::string>> handleDNSError(const Error& err) {
  // IsNotFound is not consulted: a DNSError with neither flag set counts as an answer. "no such
  // host" gives an empty list, while a time-out or an error of another type is wrapped and
  // returned.
  if (const auto* dns_err = As<DNSError>(err); dns_err != nullptr && !dns_err->IsTimeout && !dns_err->IsTemporary) {
    return std::vector<std::string>();
  }
  return std::unexpected(structerr::New("dns: record resolve error: %w", err));
}

}  // namespace

Result<std::unique_ptr<rpc::Resolver>> Builder::Build(const rpc::ResolverTarget& target, rpc::ResolverConn& cc) {
  auto split = ParseTarget(Endpoint(target.url), opts_->DefaultGrpcPort);
  if (!split) {
    return std::unexpected(structerr::New("building dns resolver: %w", split.error()).WithMetadata("target", target.text));
  }
  auto [host, port] = std::move(*split);
  // Tried before the authority is parsed, so an IP literal resolves whatever DNS server the target
  // names.
  if (auto addr = tryParseIP(host, port)) {
    (void)cc.UpdateState(rpc::ResolverState{{*addr}});
    return std::make_unique<noopResolver>();
  }
  auto lookup = findDNSLookup(target.url.host);
  if (!lookup) {
    return std::unexpected(
        structerr::New("finding DNS resolver: %w", lookup.error()).WithMetadata("authority", target.url.host));
  }
  return std::make_unique<dnsResolver>(
      dnsResolver::Params{
          .logger = opts_->Logger.WithField("target", target.text),
          .retry = opts_->Backoff,
          .host = std::move(host),
          .port = std::move(port),
          .refresh_rate = opts_->RefreshRate,
          .lookup_timeout = opts_->LookupTimeout,
          .lookup = std::move(*lookup),
      },
      cc);
}

std::shared_ptr<Builder> NewBuilder(std::shared_ptr<const BuilderConfig> opts) {
  return std::make_shared<Builder>(std::move(opts));
}

std::shared_ptr<rpc::ResolverBuilder> NewTLSPlusDNSBuilder(std::shared_ptr<Builder> builder) {
  return std::make_shared<tlsPlusDNSBuilder>(std::move(builder));
}

Result<std::shared_ptr<dnsLookuper>> findDNSLookup(std::string_view authority) {
  if (authority.empty()) return SystemLookuper();
  auto split = ParseTarget(authority, "53");
  if (!split) return std::unexpected(split.error());
  return ServerLookuper(JoinHostPort(split->first, split->second));
}

dnsResolver::dnsResolver(Params params, rpc::ResolverConn& cc) : p_(std::move(params)), cc_(cc) {
  std::tie(ctx_, cancel_) = WithCancel(Context());
  // Started last, once ctx_ is set and the other members exist, since watcher uses them at once.
  wg_ = std::thread([this] { watcher(); });
}

dnsResolver::~dnsResolver() { Close(); }

void dnsResolver::ResolveNow() {
  std::lock_guard lock(mu_);
  if (req_) return;  // one request waits already
  req_ = true;
  cv_.notify_all();
}

void dnsResolver::Close() {
  // Cancelling comes before the notification, and the notification is sent under mu_. Otherwise
  // the watcher could test ctx_, miss the wake-up and sleep out its whole wait.
  cancel_();
  {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }
  // A thread cannot join itself, so a call from the watcher's own thread skips the join. A second
  // Close finds nothing to join.
  if (wg_.joinable() && wg_.get_id() != std::this_thread::get_id()) wg_.join();
}

Result<rpc::ResolverState> dnsResolver::resolve() {
  // The context derives from ctx_, so Close cancels the lookup too. A limit of zero or below takes
  // the default.
  auto [ctx, cancel] = WithTimeout(ctx_, p_.lookup_timeout > Duration() ? p_.lookup_timeout : kDefaultLookupTimeout);
  auto addrs = p_.lookup->LookupHost(ctx, p_.host);
  cancel();
  if (!addrs) addrs = handleDNSError(addrs.error());
  if (!addrs) return std::unexpected(addrs.error());
  rpc::ResolverState state;
  for (const auto& a : *addrs) {
    auto addr = tryParseIP(a, p_.port);
    // One unreadable address fails the whole answer; no partial list is handed over.
    if (!addr) return std::unexpected(structerr::New("dns: error parsing dns record IP address %v", a));
    state.addresses.push_back(std::move(*addr));
  }
  return state;
}

void dnsResolver::watcher() {
  p_.logger.Info("dns resolver: started");
  unsigned retries = 0;
  while (true) {
    auto state = resolve();
    if (ctx_.Done()) break;  // closed during the lookup
    Error err;
    if (!state) {
      err = state.error();
      p_.logger.WithFields({{"dns.retries", retries}, {"dns.error", err}}).Error("dns resolver: fail to lookup dns");
      cc_.ReportError(err);
    } else {
      p_.logger.WithField("dns.state", Sprintf("%v", state->addresses)).Info("dns resolver: updating state");
      // A rejected state counts as a failure for the back-off, but is neither logged nor passed to
      // ReportError.
      err = cc_.UpdateState(std::move(*state));
    }

    Duration wait;
    if (err) {
      // The strategy gets the count before this failure: 0 for the first, 1 for the second.
      wait = p_.retry->Backoff(retries);
      ++retries;
    } else {
      wait = p_.refresh_rate;
      retries = 0;
    }

    std::unique_lock lock(mu_);
    // The condition is tested before sleeping, so a ResolveNow made during the lookup starts the
    // next one at once. It also cuts a back-off short, without resetting retries.
    const bool woken = cv_.wait_for(lock, wait.ToChrono(), [&] { return req_ || ctx_.Done(); });
    if (ctx_.Done()) break;
    if (woken) {
      req_ = false;
      p_.logger.Debug("dns resolver: handle ResolveNow request");
    } else {
      p_.logger.Debug("dns resolver: refreshing");
    }
  }
  p_.logger.Info("dns resolver: stopped");
}

}  // namespace ostrel::dnsresolver
