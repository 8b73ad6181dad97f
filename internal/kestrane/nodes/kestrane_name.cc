#include "internal/kestrane/nodes/kestrane_name.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "internal/base/format.h"
#include "internal/helper/text/text.h"

namespace ostrel::kestrane::nodes {
namespace {

Result<std::string> Hostname() {
  char buf[256] = {};
  if (gethostname(buf, sizeof(buf) - 1) != 0) return std::unexpected(Errorf("gethostname: %s", std::strerror(errno)));
  return std::string(buf);
}

}  // namespace

std::string GenerateKestraneName(const log::Logger& logger, const config::Config& conf) {
  auto host = Hostname();
  if (!host) {
    auto id = text::RandomUUID();
    // Without a host name and without randomness no name could tell this
    // instance from another: give up rather than share one.
    if (!id) throw std::runtime_error("generate kestrane name: " + id.error().Message());
    logger.WithError(host.error())
        .WithField("kestraneName", *id)
        .Warn("unable to determine Kestrane hostname, using randomly generated UUID");
    host = *id;
  }
  // An instance listening only on TLS is told apart by that address;
  // without it every such instance on a host would share one name, its
  // health rows and its single vote in the quorum.
  const std::string& listener = !conf.listen_addr.empty()   ? conf.listen_addr
                                : !conf.socket_path.empty() ? conf.socket_path
                                                            : conf.tls_listen_addr;
  return Sprintf("%s:%s", *host, listener);
}

}  // namespace ostrel::kestrane::nodes
