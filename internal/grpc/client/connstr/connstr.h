// The kinds of connection string the client dialler accepts, told apart by
// the address's URL scheme. Kept apart from the dialler so that code which
// only checks addresses (the storage-server metadata of a request) needs no
// RPC library.
//
// Thread safety: pure functions.
#ifndef OSTREL_INTERNAL_GRPC_CLIENT_CONNSTR_CONNSTR_H_
#define OSTREL_INTERNAL_GRPC_CLIENT_CONNSTR_CONNSTR_H_

#include <string_view>

namespace ostrel::connstr {

enum class connectionType { invalid, tcp, tls, unix, dns, dnsTLS };

// The connection type of an address: its scheme when the address parses as
// a URL (the parser lowers the scheme's case) and is "tcp", "tls", "unix",
// "dns" or "dns+tls"; invalid otherwise.
connectionType getConnectionType(std::string_view raw_address);

}  // namespace ostrel::connstr

#endif  // OSTREL_INTERNAL_GRPC_CLIENT_CONNSTR_CONNSTR_H_
