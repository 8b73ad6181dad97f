/*
 * Turns an address string into a backchannel connection over which the server can open
 * sidechannels back to the caller. Dial prepares the handshaker, has connect classify the address
 * and produce a connected socket, and then runs the handshake over that socket. For the DNS forms
 * connect gathers a list of addresses and dialAny tries them in order. TLS, where the form asks
 * for it, is put on the socket before the handshake sees it, so the handshake step is the same for
 * every form.
 */
#include <utility>

#include "corvik/url/url.h"
#include "internal/base/format.h"
#include "internal/grpc/client/connstr/connstr.h"
#include "internal/grpc/dnsresolver/resolver.h"
#include "internal/grpc/dnsresolver/target.h"
#include "internal/grpc/listenmux/tls.h"
#include "internal/grpc/sidechannel/sidechannel.h"

namespace ostrel::sidechannel {

namespace {

using connstr::connectionType;

// The port of a name-resolved target that names none.
constexpr char kDefaultDNSPort[] = "50051";

// A connected socket to the first of the addresses that answers.
Result<net::Fd> dialAny(const std::vector<std::string>& addresses) {
  // Returned as it stands only for an empty list; otherwise the error of the last address tried
  // replaces it, and the earlier ones are dropped.
  Error last = NewError("no addresses");
  for (const std::string& address : addresses) {
    auto fd = net::Dial("tcp", address);
    if (fd) return fd;
    last = fd.error();
  }
  return std::unexpected(last);
}

// A connected socket for address, with TLS under it for the TLS forms.
Result<net::Fd> connect(const Context& ctx, std::string_view address) {
  const connectionType type = connstr::getConnectionType(address);
  switch (type) {
    case connectionType::invalid:
      return std::unexpected(Errorf("invalid connection string: %q", address));
    case connectionType::unix: {
      std::string_view path = address.substr(5);
      while (path.starts_with("//")) path.remove_prefix(1);
      return net::Dial("unix", path);
    }
    case connectionType::tcp:
    case connectionType::tls: {
      auto u = url::Parse(address);
      if (!u) return std::unexpected(Errorf("failed to parse remote addresses: %w", u.error()));
      if (!u->path.empty()) return std::unexpected(Errorf("remote addresses should not have a path: %q", u->path));
      if (u->host.empty()) return std::unexpected(NewError("remote addresses should have a host"));
      auto fd = net::Dial("tcp", u->host);
      if (!fd || type == connectionType::tcp) return fd;
      return listenmux::ClientTLS(std::move(*fd), u->Hostname());
    }
    case connectionType::dns:
    case connectionType::dnsTLS: {
      auto u = url::Parse(address);
      if (!u) return std::unexpected(Errorf("failed to parse DNS URL: %w", u.error()));
      auto target = dnsresolver::ParseTarget(dnsresolver::Endpoint(*u), kDefaultDNSPort);
      if (!target) return std::unexpected(Errorf("failed to parse DNS target: %w", target.error()));
      const auto& [host, port] = *target;
      std::vector<std::string> addresses;
      // A host that is already an IP address skips the lookup and gives the list its single entry.
      if (auto ip = dnsresolver::tryParseIP(host, port)) {
        addresses.push_back(*ip);
      } else {
        // The URL's host picks the DNS server to ask, while the name to look up comes from the
        // parsed target.
        auto lookuper = dnsresolver::findDNSLookup(u->host);
        if (!lookuper) return std::unexpected(lookuper.error());
        auto found = (*lookuper)->LookupHost(ctx, host);
        if (!found) return std::unexpected(found.error());
        for (const std::string& ip : *found) addresses.push_back(dnsresolver::JoinHostPort(ip, port));
      }
      auto fd = dialAny(addresses);
      if (!fd || type == connectionType::dns) return fd;
      // TLS gets the name from the target, not the address that answered, because the certificate
      // has to match the name.
      return listenmux::ClientTLS(std::move(*fd), host);
    }
  }
  return std::unexpected(Errorf("invalid connection string: %q", address));
}

}  // namespace

Result<std::unique_ptr<backchannel::ClientConnection>> Dial(const Context& ctx, std::shared_ptr<Registry> registry,
                                                            const log::Logger& logger, std::string_view address,
                                                            rpc::DialOptions dial_opts) {
  backchannel::Configuration cfg;
  cfg.MaximumStreamWindowSizeBytes = 262144;
  cfg.AcceptBacklog = 256;
  cfg.StreamCloseTimeout = kSecond;
  backchannel::ClientHandshaker handshaker(
      logger,
      [registry]() -> Result<backchannel::CallbackServer> {
        return backchannel::CallbackServer{nullptr, {{kMagic, NewServerHandshaker(registry)}}};
      },
      cfg);
  auto fd = connect(ctx, address);
  if (!fd) return std::unexpected(fd.error());
  return handshaker.Handshake(ctx, std::move(*fd), std::move(dial_opts));
}

}  // namespace ostrel::sidechannel
