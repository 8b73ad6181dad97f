#include "client/dial.h"

#include <chrono>
#include <random>

namespace ostrel::client {

DNSResolverBuilderConfig DefaultDNSResolverBuilderConfig() {
  auto rng = std::make_shared<std::mt19937_64>(
      static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
  std::shared_ptr<backoff::Strategy> retry = backoff::NewDefaultExponential([rng] { return (*rng)(); });
  return DNSResolverBuilderConfig{
      .RefreshRate = 5 * kMinute,
      .LookupTimeout = 15 * kSecond,
      .Logger = log::Logger(),
      .Backoff = std::move(retry),
      .DefaultGrpcPort = "443",
  };
}

rpc::DialOption WithOstrelDNSResolver(DNSResolverBuilderConfig cfg) {
  auto builder = dnsresolver::NewBuilder(std::make_shared<const dnsresolver::BuilderConfig>(std::move(cfg)));
  return rpc::WithResolvers({builder, dnsresolver::NewTLSPlusDNSBuilder(builder)});
}

}  // namespace ostrel::client
