// The hooks payload: everything the hook executable needs to know about the
// Git command that runs it, handed over in one environment entry.
//
// When the server runs a Git command that may run hooks, Git finds the
// hooks in the server's hooks directory; each is a link to `ostrel-hooks`,
// which forwards the hook to the server's hook service. The executable
// learns where to call back (runtime directory, internal socket and its
// token), for which repository and object format, in which router
// transaction, with which feature flags, for whom, for which multi-version
// cache and which hooks are wanted at all from the entry
//
//   OSTREL_HOOKS_PAYLOAD=<standard base64 of the payload's JSON>
//
// whose JSON keys are, in order: "requested_hooks", "feature_flags_with_value"
// (left out when empty), "object_format", "runtime_dir", "internal_socket",
// "internal_socket_token", "transaction" (null when absent), "mvcc_cache_id"
// (left out when 0), "user_details" (null when absent),
// "ostrel_client_context" (base64, left out when empty), "LogFields" and
// "repository" (the protocol-buffer JSON of the repository message, as a
// string). Readers ignore unknown keys and do not depend on the order.
//
// The payload carries the internal socket's token: it belongs in the
// environment of the Git command and nowhere else (never in logs or
// errors).
//
// Thread safety: payloads are values; the functions are pure apart from
// reading the context.
#ifndef OSTREL_INTERNAL_GIT_GITCMD_HOOKS_PAYLOAD_H_
#define OSTREL_INTERNAL_GIT_GITCMD_HOOKS_PAYLOAD_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/value.h"
#include "internal/featureflag/featureflag.h"
#include "internal/git/object_id.h"
#include "internal/ostrel/config/config.h"
#include "internal/ostrel/storage/storage.h"
#include "internal/transaction/txinfo/txinfo.h"
#include "shared.pb.h"

namespace ostrel::gitcmd {

// The name of the environment entry that carries the payload.
inline constexpr char kHooksPayloadEnvName[] = "OSTREL_HOOKS_PAYLOAD";

// A set of hooks, one bit each.
using Hook = uint64_t;
inline constexpr Hook ReferenceTransactionHook = 1;
inline constexpr Hook UpdateHook = 2;
inline constexpr Hook PreReceiveHook = 4;
inline constexpr Hook PostReceiveHook = 8;
inline constexpr Hook PackObjectsHook = 16;
// The hooks of a push: reference-transaction, update, pre-receive and
// post-receive.
inline constexpr Hook ReceivePackHooks = 15;
inline constexpr Hook AllHooks = 31;

// "no hooks payload found in environment": the environment holds no
// payload entry.
extern const Error ErrPayloadNotFound;

// Who triggered the Git operation.
struct UserDetails {
  std::string Username;
  std::string UserID;
  std::string Protocol;
  std::string RemoteIP;

  friend bool operator==(const UserDetails&, const UserDetails&) = default;
};

struct FeatureFlagWithValue {
  featureflag::FeatureFlag Flag;
  bool Enabled = false;

  friend bool operator==(const FeatureFlagWithValue&, const FeatureFlagWithValue&) = default;
};

struct HooksPayload {
  // The hooks the server wants to see; the others succeed without calling
  // it.
  Hook RequestedHooks = 0;
  std::vector<FeatureFlagWithValue> FeatureFlagsWithValue;
  ::ostrel::Repository Repo;
  // "sha1" or "sha256".
  std::string ObjectFormat;
  std::string RuntimeDir;
  std::string InternalSocket;
  std::string InternalSocketToken;
  std::optional<txinfo::Transaction> Transaction;
  uint64_t MVCCCacheID = 0;
  std::optional<gitcmd::UserDetails> UserDetails;
  // The raw bytes of the call's "ostrel-client-context-bin" metadata.
  std::string OstrelClientContext;
  // The request's log fields; nullopt is written as null.
  std::optional<std::map<std::string, Value>> LogFields;

  // Whether hook shares a bit with RequestedHooks.
  bool IsHookRequested(Hook hook) const { return (RequestedHooks & hook) != 0; }

  // The environment entry "OSTREL_HOOKS_PAYLOAD=<base64>"; an error only
  // when the repository message cannot be encoded.
  Result<std::string> Env() const;
};

// The payload of a Git command run for the request of ctx: the caller's
// repository, transaction, user and hooks, the flags, the call's
// "ostrel-client-context-bin" metadata, the runtime directory, internal
// socket and token of cfg, the MVCC cache ID that ctx carries and the
// request's log fields. It cannot fail.
HooksPayload NewHooksPayload(const Context& ctx, const config::Cfg& cfg, const storages::Repository& repo,
                             const git::ObjectHash& hash, std::optional<txinfo::Transaction> tx,
                             std::optional<UserDetails> user, Hook requested_hooks,
                             const std::map<featureflag::FeatureFlag, bool>& feature_flags);

// The payload of the first "OSTREL_HOOKS_PAYLOAD=" entry of env ("NAME=value"
// entries; entries without "=" are skipped). ErrPayloadNotFound without
// one; the decoder's error when the value is not base64 of a payload's
// JSON or its repository is not a repository message's JSON (an empty
// repository included). A payload that requests no hooks requests all.
Result<HooksPayload> HooksPayloadFromEnv(const std::vector<std::string>& env);

// The value of the first entry of env named name.
std::optional<std::string_view> lookupEnv(const std::vector<std::string>& env, std::string_view name);

}  // namespace ostrel::gitcmd

#endif  // OSTREL_INTERNAL_GIT_GITCMD_HOOKS_PAYLOAD_H_
