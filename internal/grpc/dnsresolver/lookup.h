// Host lookups for the resolver: through the system's resolver, or by
// asking one given DNS server directly.
//
// Thread safety: a lookuper may serve any number of lookups at once.
#ifndef OSTREL_INTERNAL_GRPC_DNSRESOLVER_LOOKUP_H_
#define OSTREL_INTERNAL_GRPC_DNSRESOLVER_LOOKUP_H_

#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace ostrel::dnsresolver {

// Looks up the addresses of a host name.
class dnsLookuper {
 public:
  virtual ~dnsLookuper() = default;
  // The host's addresses as text, or an error; a lookup ends early when
  // ctx does, with a DNSError that is a time-out for a passed deadline.
  virtual Result<std::vector<std::string>> LookupHost(const Context& ctx, const std::string& host) = 0;
};

// A failed lookup: "lookup <name>[ on <server>]: <why>". A name that does
// not exist is neither a time-out nor temporary.
class DNSError final : public ErrorNode {
 public:
  std::string Message() const override;
  std::string TypeName() const override { return "dnsresolver.DNSError"; }

  std::string Err;
  std::string Name;
  std::string Server;
  bool IsTimeout = false;
  bool IsTemporary = false;
  bool IsNotFound = false;
};

// The system's resolver (the C library's host lookup, with its hosts file,
// search list and name servers). A lookup that its context abandons runs
// on to its end on its own thread, and its result is dropped.
std::shared_ptr<dnsLookuper> SystemLookuper();

// Asks the DNS server at address ("host:port"; a host name is looked up
// through the system's resolver) for the A and AAAA records of the name as
// given, over UDP, and over TCP when an answer does not fit.
std::shared_ptr<dnsLookuper> ServerLookuper(std::string address);

}  // namespace ostrel::dnsresolver

#endif  // OSTREL_INTERNAL_GRPC_DNSRESOLVER_LOOKUP_H_
