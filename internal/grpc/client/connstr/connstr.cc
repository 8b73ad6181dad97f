/*
 * Parses the address once and compares its scheme exactly, so an address that does not parse and
 * one with another scheme, such as "http", both come out as invalid.
 */
#include "internal/grpc/client/connstr/connstr.h"

#include "corvik/url/url.h"

namespace ostrel::connstr {

connectionType getConnectionType(std::string_view raw_address) {
  auto u = url::Parse(raw_address);
  if (!u) return connectionType::invalid;
  if (u->scheme == "tls") return connectionType::tls;
  if (u->scheme == "unix") return connectionType::unix;
  if (u->scheme == "tcp") return connectionType::tcp;
  if (u->scheme == "dns") return connectionType::dns;
  if (u->scheme == "dns+tls") return connectionType::dnsTLS;
  return connectionType::invalid;
}

}  // namespace ostrel::connstr
