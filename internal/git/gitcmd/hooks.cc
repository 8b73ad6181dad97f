/*
 * Makes the command options that settle which hooks a command runs. Each option is a closure that
 * does its work when it is called with the request's context, the configuration and the command
 * being set up. The options that run hooks share configureHooks, which puts the payload into the
 * environment and points core.hooksPath at the factory's hooks. They own copies of the repository
 * data, so the caller's repository need not outlive them.
 */
#include "internal/git/gitcmd/hooks.h"

#include <utility>

#include "internal/base/exec.h"
#include "internal/featureflag/featureflag.h"
#include "internal/git/gitcmd/command.h"
#include "internal/grpc/metadata/metadata.h"
#include "internal/tracing/tracing.h"
#include "internal/transaction/txinfo/txinfo.h"

namespace ostrel::gitcmd {

CmdOpt WithDisabledHooks() {
  return [](const Context&, const config::Cfg&, const CommandFactory&, cmdCfg& c) {
    c.hooksConfigured = true;
    return Error();
  };
}

Error configureHooks(cmdCfg& c, const Context& ctx, const ::ostrel::Repository& repo, const CommandFactory& factory,
                     std::optional<UserDetails> user, Hook requested_hooks, const config::Cfg& cfg,
                     const git::ObjectHash& hash) {
  if (c.hooksConfigured) return NewError("hooks already configured");

  std::optional<txinfo::Transaction> tx;
  // Having no transaction is an ordinary case: tx stays empty and the payload says null. Another
  // error ends the configuration, since the hooks would otherwise run as if there were no
  // transaction.
  if (Result<txinfo::Transaction> found = txinfo::TransactionFromContext(ctx)) {
    tx = std::move(*found);
  } else if (!Is(found.error(), txinfo::ErrTransactionNotFound)) {
    return found.error();
  }

  const HooksPayload payload = NewHooksPayload(ctx, cfg, storages::RepositoryMessage(repo), hash, std::move(tx),
                                               std::move(user), requested_hooks, featureflag::FromContext(ctx));
  // Rendered before c is changed, so a failure here leaves its environment, globals and
  // hooksConfigured as they were.
  Result<std::string> entry = payload.Env();
  if (!entry) return entry.error();

  c.env.push_back(std::move(*entry));
  c.env.push_back("GOTRACEBACK=none");
  c.env = tracing::InjectIntoEnv(ctx, std::move(c.env));
  c.globals.emplace_back(config::GitConfig{"core.hooksPath", factory.HooksPath(ctx)});
  c.hooksConfigured = true;
  return Error();
}

CmdOpt WithRefTxHook(const storages::Repository* repo, const git::ObjectHash& hash) {
  // The getters are read now and the pointer is not captured. A null repo leaves message empty and
  // is reported once the option is applied, because a CmdOpt is all this function can return.
  std::optional<::ostrel::Repository> message;
  if (repo != nullptr) {
    message.emplace();
    message->set_storage_name(repo->GetStorageName());
    message->set_relative_path(repo->GetRelativePath());
    message->set_git_object_directory(repo->GetGitObjectDirectory());
    for (std::string& dir : repo->GetGitAlternateObjectDirectories()) {
      message->add_git_alternate_object_directories(std::move(dir));
    }
  }
  return [message = std::move(message), hash](const Context& ctx, const config::Cfg& cfg,
                                              const CommandFactory& factory, cmdCfg& c) -> Error {
    if (!message) return Errorf("missing repo: %w", ErrInvalidArg);
    if (Error err = configureHooks(c, ctx, *message, factory, std::nullopt, ReferenceTransactionHook, cfg, hash)) {
      return Errorf("ref hook env var: %w", err);
    }
    return Error();
  };
}

CmdOpt withReceivePackHooks(::ostrel::Repository repo, std::string wx_id, std::string wx_username,
                            std::string protocol, const git::ObjectHash& hash) {
  return [repo = std::move(repo), wx_id = std::move(wx_id), wx_username = std::move(wx_username),
          protocol = std::move(protocol), hash](const Context& ctx, const config::Cfg& cfg,
                                                const CommandFactory& factory, cmdCfg& c) -> Error {
    // The address comes from the context at the time the option is applied, while the user and
    // protocol were fixed when it was made. The closure is not mutable, so its captures are copied
    // here and stay intact for another command.
    UserDetails user{
        .Username = wx_username,
        .UserID = wx_id,
        .Protocol = protocol,
        .RemoteIP = metadata::GetValue(ctx, "remote_ip"),
    };
    return configureHooks(c, ctx, repo, factory, std::move(user), ReceivePackHooks, cfg, hash);
  };
}

CmdOpt WithPackObjectsHookEnv(const ::ostrel::Repository* repo, std::string protocol, const git::ObjectHash& hash) {
  std::optional<::ostrel::Repository> message;
  // Copies the whole message, including the wx fields that WithRefTxHook does not set.
  if (repo != nullptr) message = *repo;
  return [message = std::move(message), protocol = std::move(protocol), hash](
             const Context& ctx, const config::Cfg& cfg, const CommandFactory& factory, cmdCfg& c) -> Error {
    // This test comes before the one for a missing repo, so with the cache disabled even an option
    // made from a null repo succeeds.
    if (!cfg.pack_objects_cache.enabled) return Error();
    if (!message) return Errorf("missing repo: %w", ErrInvalidArg);
    UserDetails user{
        .Username = metadata::GetValue(ctx, "username"),
        .UserID = metadata::GetValue(ctx, "user_id"),
        .Protocol = protocol,
        .RemoteIP = metadata::GetValue(ctx, "remote_ip"),
    };
    // Must succeed before the global is added: a command whose hooks are already configured fails
    // here without gaining uploadpack.packObjectsHook.
    if (Error err = configureHooks(c, ctx, *message, factory, std::move(user), PackObjectsHook, cfg, hash)) {
      return Errorf("pack-objects hook configuration: %w", err);
    }
    // Git runs the hook through the shell.
    c.globals.emplace_back(
        config::GitConfig{"uploadpack.packObjectsHook", exec::QuoteShellWord(cfg.BinaryPath("ostrel-hooks"))});
    return Error();
  };
}

}  // namespace ostrel::gitcmd
