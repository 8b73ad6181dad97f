// TLS terminated by the server: the TLS handshake runs on the accepted
// connection, and the plaintext is bridged to the RPC server through a
// socket pair, so everything after the handshake sees a plain byte stream.
#ifndef OSTREL_INTERNAL_GRPC_LISTENMUX_TLS_H_
#define OSTREL_INTERNAL_GRPC_LISTENMUX_TLS_H_

#include <memory>
#include <string>
#include <string_view>

#include "internal/grpc/listenmux/listenmux.h"

namespace ostrel::listenmux {

struct TLSOptions {
  std::string cert_chain_pem;   // the server's certificate first
  std::string private_key_pem;
  int min_version = 0;          // an OpenSSL version constant (TLS1_2_VERSION); 0 for the library's default
  // The suites offered below TLS 1.3, in OpenSSL's cipher-list syntax; empty
  // for the library's default.
  std::string cipher_list;
};

// Credentials that terminate TLS with the given certificate, negotiating
// the protocol "h2" with clients that offer it. Destroying them ends the
// connections they terminate and waits until those have ended.
Result<std::shared_ptr<TransportCredentials>> NewTLSCredentials(const TLSOptions& opts);

// The client's end of TLS on the connected socket tcp: the handshake for
// server_name (sent as the server name unless it is an IP address, and the
// name or address the server's certificate must carry), trusting the
// system's authorities (the files SSL_CERT_FILE and SSL_CERT_DIR name, or
// the library's default locations), TLS 1.2 or later. Returns the
// plaintext end of a socket pair that a thread of its own bridges to the
// TLS connection until both directions have ended. Fails with "tls: %s".
Result<net::Fd> ClientTLS(net::Fd tcp, const std::string& server_name);

}  // namespace ostrel::listenmux

#endif  // OSTREL_INTERNAL_GRPC_LISTENMUX_TLS_H_
