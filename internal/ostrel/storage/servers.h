// The storage servers a call names: for requests that make this server reach
// a repository on another server (forks across storages, internal fetches,
// remote repository handles), the caller puts the address and token of the
// server that hosts each storage it refers to into the metadata key
// "ostrel-servers": standard base64 of the JSON object
// {"<storage>": {"address": "...", "token": "..."}, ...}. The router writes
// one storage per call; the reader accepts any number.
//
// The value names servers this server will dial with the tokens it carries,
// so it is taken only from calls that passed the token check (or reached a
// server that requires no token; ContextWithVerifiedToken records either),
// and only addresses of the forms the client dialler accepts ("tcp", "tls",
// "unix", "dns" and "dns+tls") are let through. Tokens never appear in an
// error text: errors name storages, never addresses or tokens.
//
// Thread safety: the functions read only their context.
#ifndef OSTREL_INTERNAL_OSTREL_STORAGE_SERVERS_H_
#define OSTREL_INTERNAL_OSTREL_STORAGE_SERVERS_H_

#include <map>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace ostrel::storages {

inline constexpr char kOstrelServersKey[] = "ostrel-servers";

// The address and token of the server that hosts a storage.
struct ServerInfo {
  std::string Address;  // "address"
  std::string Token;    // "token"

  // Whether both fields are empty.
  bool Zero() const { return Address.empty() && Token.empty(); }

  friend bool operator==(const ServerInfo&, const ServerInfo&) = default;
};

// Servers by storage name.
using OstrelServers = std::map<std::string, ServerInfo>;

// The context of a call that passed the token check: it carried a valid
// token, or the server has no token to check. The token check sets it; a
// program that reads the value from its own environment sets it too.
Context ContextWithVerifiedToken(const Context& ctx);
bool HasVerifiedToken(const Context& ctx);

// A context whose outgoing metadata has the storage's server appended.
Context InjectOstrelServers(const Context& ctx, const std::string& storage, const std::string& address,
                           const std::string& token);

// The servers the call names. Errors: ErrEmptyMetadata without incoming
// metadata; "empty ostrel-servers metadata" without the key; then, for a
// call without a verified token, PermissionDenied; "failed decoding base64:
// %w" and "failed unmarshalling json: %w" for a malformed value (only its
// first value is read); InvalidArgument for an address of another form. A
// JSON null names no servers.
Result<OstrelServers> ExtractOstrelServers(const Context& ctx);

// Decodes the value of "ostrel-servers" (also of the environment variable
// OSTREL_SERVERS): the errors of ExtractOstrelServers from "failed decoding
// base64: %w" on.
Result<OstrelServers> unmarshalOstrelServers(std::string_view text);

// For a program that finds servers through the environment variable
// OSTREL_SERVERS (the value "ostrel-servers" takes): a child of ctx whose
// incoming metadata, replacing any, is that one pair with the variable's
// trimmed text, marked as verified (the program trusts its own
// environment); ctx itself when the variable is unset or blank. A value
// that does not decode fails with "injecting OSTREL_SERVERS: %w".
Result<Context> InjectOstrelServersEnv(const Context& ctx);

// The server of one storage: the errors above, or "storage name not found"
// (which is not ErrStorageNotFound) when the value does not name it.
Result<ServerInfo> ExtractOstrelServer(const Context& ctx, const std::string& storage);

// Whether address is empty or of a form the client dialler accepts: a URL
// whose scheme (any case) is tcp, tls, unix, dns or dns+tls.
bool IsDiallableAddress(std::string_view address);

}  // namespace ostrel::storages

#endif  // OSTREL_INTERNAL_OSTREL_STORAGE_SERVERS_H_
