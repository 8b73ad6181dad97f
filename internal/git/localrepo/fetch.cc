#include "internal/git/localrepo/fetch.h"

#include "internal/base/format.h"
#include "internal/base/utf8.h"
#include "internal/git/gitcmd/hooks.h"
#include "internal/git/gitcmd/options.h"
#include "internal/git/gitcmd/remote.h"
#include "internal/git/localrepo/repo.h"
#include "internal/git/reference.h"
#include "ssh.pb.h"

namespace ostrel::localrepo {

namespace {

// One "fetch.hideRefs" pair per internal reference prefix when asked, so
// that the negotiation does not advertise them; none otherwise.
std::vector<config::GitConfig> hideRefsConfig(bool hide) {
  std::vector<config::GitConfig> pairs;
  if (!hide) return pairs;
  for (const auto& [prefix, kind] : git::InternalRefPrefixes()) pairs.push_back({"fetch.hideRefs", prefix});
  return pairs;
}

// The hook option of a fetch: the reference-transaction hook, unless
// transactions are disabled.
gitcmd::CmdOpt hookOption(bool disableTransactions, const storages::Repository* repo, const git::ObjectHash& hash) {
  return disableTransactions ? gitcmd::WithDisabledHooks() : gitcmd::WithRefTxHook(repo, hash);
}

}  // namespace

std::vector<gitcmd::Option> FetchOpts::buildFlags() const {
  std::vector<gitcmd::Option> flags{gitcmd::Flag{"--no-write-fetch-head"}};
  if (!Verbose) flags.push_back(gitcmd::Flag{"--quiet"});
  if (Prune) flags.push_back(gitcmd::Flag{"--prune"});
  if (Force) flags.push_back(gitcmd::Flag{"--force"});
  if (Tags != FetchOptsTagsDefault) flags.push_back(gitcmd::Flag{Tags.String()});
  if (!DisableTransactions) flags.push_back(gitcmd::Flag{"--atomic"});
  if (DryRun) flags.push_back(gitcmd::Flag{"--dry-run"});
  if (Porcelain) flags.push_back(gitcmd::Flag{"--porcelain"});
  if (Force && !Verbose) flags.push_back(gitcmd::Flag{"--no-show-forced-updates"});
  for (const std::string& tip : NegotiationTips) flags.push_back(gitcmd::RevisionFlag{"--negotiation-tip", tip});
  return flags;
}

Error validateNotBlank(std::string_view value, std::string_view name) {
  if (!utf8::TrimSpace(value).empty()) return nullptr;
  return Errorf("%w: %q is blank or empty", gitcmd::ErrInvalidArg, std::string(name));
}

Error Repo::FetchRemote(const Context& ctx, const std::string& remoteName, FetchOpts opts) {
  return fetchRemote(ctx, remoteName, std::move(opts), true);
}

Error Repo::fetchRemote(const Context& ctx, const std::string& remoteName, FetchOpts opts, bool checkRemoteURLs) {
  if (Error err = validateNotBlank(remoteName, "remoteName")) return err;
  // The name becomes part of a configuration key below.
  if (Error err = gitcmd::ValidateRemoteName(remoteName)) return err;
  if (checkRemoteURLs) {
    if (Error err = refuseConfiguredURLRewrites(ctx)) return err;
  }

  StringWriter captured;
  Writer& stderrDest = opts.Stderr != nullptr ? *opts.Stderr : captured;

  Result<git::ObjectHash> hash = ObjectHash(ctx);
  if (!hash) return Errorf("detecting object hash: %w", hash.error());

  std::vector<gitcmd::CmdOpt> cmdOpts{gitcmd::WithEnv(std::move(opts.Env))};
  if (opts.Stdout != nullptr) cmdOpts.push_back(gitcmd::WithStdout(*opts.Stdout));
  cmdOpts.push_back(gitcmd::WithStderr(stderrDest));
  cmdOpts.push_back(gitcmd::WithConfig({{"advice.fetchShowForcedUpdates", "false"}}));
  cmdOpts.push_back(gitcmd::WithConfig({{Sprintf("remote.%s.followremotehead", remoteName), "never"}}));
  cmdOpts.push_back(gitcmd::WithConfig(hideRefsConfig(opts.HideInternalRefs)));
  cmdOpts.push_back(hookOption(opts.DisableTransactions, this, *hash));
  cmdOpts.insert(cmdOpts.end(), opts.CommandOptions.begin(), opts.CommandOptions.end());
  // A remote configured for this run may come from a request: checked once
  // every option has given its configuration.
  if (checkRemoteURLs) cmdOpts.push_back(gitcmd::WithRemoteURLCheck());

  Result<std::shared_ptr<command::Command>> cmd =
      Exec(ctx, {.Name = "fetch", .Flags = opts.buildFlags(), .Args = {remoteName}}, std::move(cmdOpts));
  if (!cmd) return cmd.error();
  if (Error err = (*cmd)->Wait()) return FetchFailedError(errorWithStderr(err, captured.str()));
  return nullptr;
}

Error Repo::FetchInternal(const Context& ctx, const ::ostrel::Repository& remoteRepo,
                          const std::vector<std::string>& refspecs, FetchOpts opts) {
  if (refspecs.empty()) return NewError("fetch internal called without refspecs");

  StringWriter captured;
  Writer& stderrDest = opts.Stderr != nullptr ? *opts.Stderr : captured;

  ::ostrel::SSHUploadPackWithSidechannelRequest request;
  *request.mutable_repository() = remoteRepo;
  request.add_git_config_options("uploadpack.allowAnySHA1InWant=true");
  request.set_git_protocol("version=2");

  std::vector<gitcmd::CmdOpt> cmdOpts{
      gitcmd::WithEnv(std::move(opts.Env)),
      gitcmd::WithStderr(stderrDest),
      gitcmd::WithInternalFetchWithSidechannel(request),
      gitcmd::WithConfig({{"advice.fetchShowForcedUpdates", "false"}}),
      gitcmd::WithConfig(hideRefsConfig(opts.HideInternalRefs)),
  };

  Result<git::ObjectHash> hash = ObjectHash(ctx);
  if (!hash) return Errorf("detecting object hash: %w", hash.error());
  cmdOpts.push_back(hookOption(opts.DisableTransactions, this, *hash));
  cmdOpts.insert(cmdOpts.end(), opts.CommandOptions.begin(), opts.CommandOptions.end());

  gitcmd::Command c{.Name = "fetch", .Flags = opts.buildFlags(), .Args = {std::string(kInternalRemoteURL)}};
  c.Args.insert(c.Args.end(), refspecs.begin(), refspecs.end());
  if (Error err = ExecAndWait(ctx, std::move(c), std::move(cmdOpts))) {
    return FetchFailedError(errorWithStderr(err, captured.str()));
  }
  return nullptr;
}

Error Repo::Push(const Context& ctx, const std::string& remote, const std::vector<std::string>& refspecs,
                 const PushOptions& opts) {
  if (refspecs.empty()) return NewError("refspecs to push must be explicitly specified");
  // A remote is named by a remote name or by a URL, and every URL must
  // reach another machine.
  if (gitcmd::ValidateRemoteName(remote)) {
    if (Error err = gitcmd::ValidateRemoteURL(remote)) return err;
  }
  if (Error err = gitcmd::ValidateRemoteURLConfig(opts.Config)) return err;
  if (Error err = refuseConfiguredURLRewrites(ctx)) return err;

  std::vector<std::string> env;
  if (!opts.SSHCommand.empty()) env.push_back("GIT_SSH_COMMAND=" + opts.SSHCommand);
  std::vector<gitcmd::Option> flags;
  if (opts.Force) flags.push_back(gitcmd::Flag{"--force"});

  StringWriter captured;
  gitcmd::Command c{.Name = "push", .Flags = std::move(flags), .Args = {remote}};
  c.Args.insert(c.Args.end(), refspecs.begin(), refspecs.end());
  if (Error err = ExecAndWait(ctx, std::move(c),
                              {gitcmd::WithStderr(captured), gitcmd::WithEnv(std::move(env)),
                               gitcmd::WithConfigEnv(opts.Config), gitcmd::WithRemoteURLCheck()})) {
    return Errorf("git push: %w, stderr: %q", err, sanitizedStderr(captured.str()));
  }
  return nullptr;
}

}  // namespace ostrel::localrepo
