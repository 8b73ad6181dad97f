// Hook options: how a command states which of Git's hooks it runs.
//
// A subcommand that may update references runs only with a hook option
// (the factory refuses it otherwise), so that no reference changes without
// the server's hooks seeing it, or without the caller saying that none
// should. The options that run hooks give the command the hooks payload
// (hooks_payload.h) for the request, "GOTRACEBACK=none", the request's
// trace propagation and correlation ID, and the hooks directory as
// core.hooksPath. A command takes at most one hook option: a second fails
// with "hooks already configured".
//
// Thread safety: options are values and may be shared.
#ifndef OSTREL_INTERNAL_GIT_GITCMD_HOOKS_H_
#define OSTREL_INTERNAL_GIT_GITCMD_HOOKS_H_

#include <optional>
#include <string>

#include "internal/git/gitcmd/factory.h"
#include "internal/git/gitcmd/hooks_payload.h"
#include "internal/git/object_id.h"
#include "internal/ostrel/storage/storage.h"
#include "shared.pb.h"

namespace ostrel::gitcmd {

// The command runs no hooks: it gets neither a hooks payload nor the hooks
// directory, and only counts as having its hooks configured.
CmdOpt WithDisabledHooks();

// The reference-transaction hook for an update of references in repo
// (storage, relative path and object directories go into the payload).
// "missing repo: %w" wrapping ErrInvalidArg for a null repo; a failure to
// configure is "ref hook env var: %w".
CmdOpt WithRefTxHook(const storages::Repository* repo, const git::ObjectHash& hash);

// What WithReceivePackHooks reads of a push request: the transport
// services' receive-pack requests all answer these.
template <typename T>
concept ReceivePackRequest = requires(const T& r) {
  { r.wx_id() } -> std::convertible_to<std::string>;
  { r.wx_username() } -> std::convertible_to<std::string>;
  { r.wx_repository() } -> std::convertible_to<std::string>;
  { r.repository() } -> std::convertible_to<const ::ostrel::Repository&>;
};

CmdOpt withReceivePackHooks(::ostrel::Repository repo, std::string wx_id, std::string wx_username,
                            std::string protocol, const git::ObjectHash& hash);

// The hooks of a push (reference-transaction, update, pre-receive,
// post-receive) for the request's repository, with the pushing user of the
// request, the protocol ("http" or "ssh") and the call's "remote_ip"
// metadata as user details.
template <ReceivePackRequest T>
CmdOpt WithReceivePackHooks(const T& req, std::string protocol, const git::ObjectHash& hash) {
  return withReceivePackHooks(req.repository(), req.wx_id(), req.wx_username(), std::move(protocol), hash);
}

// While the pack-objects cache is enabled, the pack-objects hook for a
// fetch from repo: the payload with the protocol and the call's "user_id",
// "username" and "remote_ip" metadata, and uploadpack.packObjectsHook
// naming the hook executable. Otherwise it does nothing, and the command
// may still take another hook option. "missing repo: %w" wrapping
// ErrInvalidArg for a null repo; a failure to configure is "pack-objects
// hook configuration: %w".
CmdOpt WithPackObjectsHookEnv(const ::ostrel::Repository* repo, std::string protocol, const git::ObjectHash& hash);

// The environment variable through which upload-pack's caller caps the
// processors the pack-objects hook executable may use (a decimal count
// above 0); the executable reads it under this name.
inline constexpr char kPackObjectsHookMaxProcEnv[] = "OSTREL_PACKOBJECTS_HOOK_MAX_PROC";

// Gives c the payload of the hooks for repo and the hooks directory of
// factory, and marks its hooks configured: "hooks already configured"
// when they are already. The request's transaction comes from ctx (its
// error unchanged when the metadata cannot be read), as do its feature
// flags.
Error configureHooks(cmdCfg& c, const Context& ctx, const ::ostrel::Repository& repo, const CommandFactory& factory,
                     std::optional<UserDetails> user, Hook requested_hooks, const config::Cfg& cfg,
                     const git::ObjectHash& hash);

}  // namespace ostrel::gitcmd

#endif  // OSTREL_INTERNAL_GIT_GITCMD_HOOKS_H_
