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
  return Sprintf("%s:%s", *host, conf.listen_addr.empty() ? conf.socket_path : conf.listen_addr);
}

}  // namespace ostrel::kestrane::nodes
