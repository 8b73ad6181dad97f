/*
 * Carries a set of storage servers, each an address and a token under its storage name, through
 * gRPC metadata as base64-encoded JSON. One function attaches a server to an outgoing call,
 * another loads the set from the environment into an incoming context. Lookups decode the incoming
 * value on each call and refuse it unless the context was marked by ContextWithVerifiedToken, so
 * that mark has to be set before the first lookup.
 */
#include "internal/ostrel/storage/servers.h"

#include <nlohmann/json.hpp>

#include <cstdlib>

#include "internal/base/base64.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/utf8.h"
#include "internal/base/value.h"
#include "internal/grpc/client/connstr/connstr.h"
#include "internal/grpc/metadata/metadata.h"
#include "internal/ostrel/storage/metadata.h"
#include "internal/structerr/structerr.h"

namespace ostrel::storages {

namespace {

const ContextKey<bool> kVerifiedTokenKey{"storage.verified_token"};

// A JSON decoding failure. nlohmann's own messages quote the input around
// the failure, which may be a token, so they are never used.
Error Unmarshal(std::string what) { return Errorf("failed unmarshalling json: %w", NewError(std::move(what))); }

// The string value of member key of a server object: "" when absent or
// null.
Result<std::string> StringMember(const nlohmann::json& server, const char* key, const std::string& storage) {
  auto it = server.find(key);
  if (it == server.end() || it->is_null()) return std::string();
  if (!it->is_string()) {
    return std::unexpected(Unmarshal(Sprintf("%s of storage %q is not a string", key, storage)));
  }
  return it->get<std::string>();
}

}  // namespace

// The mark is a context value, kept apart from the metadata in which the servers travel.
Context ContextWithVerifiedToken(const Context& ctx) { return WithValue(ctx, kVerifiedTokenKey, true); }

// A context that was never marked yields a null pointer and counts as not verified.
bool HasVerifiedToken(const Context& ctx) {
  const bool* verified = ctx.Value(kVerifiedTokenKey);
  return verified != nullptr && *verified;
}

// For storage "default" the encoded JSON is an object with the single key "default", whose value
// holds "address" and "token", the shape unmarshalOstrelServers reads.
Context InjectOstrelServers(const Context& ctx, const std::string& storage, const std::string& address,
                           const std::string& token) {
  const Value servers(Value::Record{{storage, Value::Record{{"address", address}, {"token", token}}}});
  return metadata::AppendToOutgoingContext(ctx, {kOstrelServersKey, base64::Encode(json::Marshal(servers))});
}

// An empty address passes, so a storage may be listed without one.
bool IsDiallableAddress(std::string_view address) {
  return address.empty() || connstr::getConnectionType(address) != connstr::connectionType::invalid;
}

// All or nothing: the first bad entry fails the whole set. An entry that is null, or lacks both
// members, is kept with an empty address and token.
Result<OstrelServers> unmarshalOstrelServers(std::string_view text) {
  auto decoded = base64::Decode(text);
  if (!decoded) return std::unexpected(Errorf("failed decoding base64: %w", decoded.error()));
  // With exceptions off, a syntax error gives a discarded value instead of throwing, hence the
  // check that follows.
  const auto doc = nlohmann::json::parse(*decoded, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::unexpected(Unmarshal("invalid JSON text"));
  OstrelServers servers;
  // A JSON null is an empty set, not an error.
  if (doc.is_null()) return servers;
  if (!doc.is_object()) return std::unexpected(Unmarshal("value is not an object"));
  for (const auto& [storage, server] : doc.items()) {
    ServerInfo info;
    if (!server.is_null()) {
      if (!server.is_object()) return std::unexpected(Unmarshal(Sprintf("server of storage %q is not an object", storage)));
      auto address = StringMember(server, "address", storage);
      if (!address) return std::unexpected(address.error());
      auto token = StringMember(server, "token", storage);
      if (!token) return std::unexpected(token.error());
      info = ServerInfo{std::move(*address), std::move(*token)};
    }
    if (!IsDiallableAddress(info.Address)) {
      return std::unexpected(structerr::NewInvalidArgument("server address of storage %q is not of a form the "
                                                           "server dials",
                                                           storage));
    }
    servers[storage] = std::move(info);
  }
  return servers;
}

Result<Context> InjectOstrelServersEnv(const Context& ctx) {
  const char* value = std::getenv("OSTREL_SERVERS");
  const std::string text(utf8::TrimSpace(value == nullptr ? std::string_view() : std::string_view(value)));
  // Unset, empty and blank values are alike: the context is returned unchanged and without the
  // verified mark.
  if (text.empty()) return ctx;
  // Validated here so that a malformed value fails the program before its
  // first job; every lookup decodes the metadata again.
  if (auto servers = unmarshalOstrelServers(text); !servers) {
    return std::unexpected(Errorf("injecting OSTREL_SERVERS: %w", servers.error()));
  }
  // The program's own environment: trusted as a checked token is.
  return ContextWithVerifiedToken(metadata::NewIncomingContext(ctx, metadata::MD::Pairs({kOstrelServersKey, text})));
}

Result<OstrelServers> ExtractOstrelServers(const Context& ctx) {
  const metadata::MD* md = metadata::FromIncomingContext(ctx);
  if (md == nullptr) return std::unexpected(ErrEmptyMetadata);
  const auto& values = md->Get(kOstrelServersKey);
  if (values.empty()) return std::unexpected(NewError("empty ostrel-servers metadata"));
  // Checked after the presence of a value, so an unverified caller that sent no servers gets the
  // "empty" error and not a permission error.
  if (!HasVerifiedToken(ctx)) {
    return std::unexpected(
        structerr::NewPermissionDenied("ostrel-servers metadata is accepted only from callers with a valid token"));
  }

  // Only the first value under the key is read.
  return unmarshalOstrelServers(values.front());
}

// Decodes the whole set, so a malformed entry for another storage fails this lookup too.
Result<ServerInfo> ExtractOstrelServer(const Context& ctx, const std::string& storage) {
  auto servers = ExtractOstrelServers(ctx);
  if (!servers) return std::unexpected(servers.error());
  auto it = servers->find(storage);
  if (it == servers->end()) return std::unexpected(NewError("storage name not found"));
  return it->second;
}

}  // namespace ostrel::storages
