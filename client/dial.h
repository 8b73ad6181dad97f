// What callers outside the server need to dial with the system's DNS
// resolution: the resolver's settings and the option that installs the
// resolvers on a connection.
//
// Thread safety: the functions keep no state; one configuration's back-off
// strategy may serve several resolvers at once.
#ifndef OSTREL_CLIENT_DIAL_H_
#define OSTREL_CLIENT_DIAL_H_

#include "internal/grpc/dnsresolver/resolver.h"
#include "internal/grpc/rpc/client.h"

namespace ostrel::client {

using DNSResolverBuilderConfig = dnsresolver::BuilderConfig;

// Refresh every 5 minutes, lookups of at most 15 seconds, port 443 for
// targets without one, back-off from 1 second by 1.5 up to 60 seconds with
// up to 200 milliseconds of jitter, and a logger that discards its records.
DNSResolverBuilderConfig DefaultDNSResolverBuilderConfig();

// Installs the resolvers of "dns" and "dns+tls" targets, made from cfg, on
// the connection being dialled; they take precedence over the library's
// own.
rpc::DialOption WithOstrelDNSResolver(DNSResolverBuilderConfig cfg);

}  // namespace ostrel::client

#endif  // OSTREL_CLIENT_DIAL_H_
