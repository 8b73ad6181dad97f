// The name under which a router instance records what it sees in the
// shared database (its node health checks, the records of its transactions
// in flight), so that instances sharing one database tell their rows apart.
//
// Thread safety: may be called from any thread.
#ifndef OSTREL_INTERNAL_KESTRANE_NODES_KESTRANE_NAME_H_
#define OSTREL_INTERNAL_KESTRANE_NODES_KESTRANE_NAME_H_

#include <string>

#include "internal/kestrane/config/config.h"
#include "internal/log/logger.h"

namespace ostrel::kestrane::nodes {

// "<host name>:<listen_addr>", or "<host name>:<socket_path>" when
// listen_addr is empty, or "<host name>:<tls_listen_addr>" when both are
// empty, so two instances on one host differ by their listener. Without a readable host name a random UUID takes its place,
// with a warning.
std::string GenerateKestraneName(const log::Logger& logger, const config::Config& conf);

}  // namespace ostrel::kestrane::nodes

#endif  // OSTREL_INTERNAL_KESTRANE_NODES_KESTRANE_NAME_H_
