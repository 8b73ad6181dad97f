#include <re2/re2.h>

#include "errors.pb.h"
#include "internal/base/base64.h"
#include "internal/git/gitcmd/hooks.h"
#include "internal/git/gitcmd/options.h"
#include "internal/git/gitcmd/remote.h"
#include "internal/git/object_id.h"
#include "internal/git/reference_backend.h"
#include "internal/log/hooks.h"
#include "internal/ostrel/repoutil/create.h"
#include "internal/ostrel/service/repository/clone_url.h"
#include "internal/ostrel/service/repository/server.h"
#include "internal/structerr/structerr.h"

namespace ostrel::service::repository {

namespace {

// Git's words for a remote repository that does not exist.
const RE2& remoteNotFoundRegex() {
  static const RE2 re("fatal: repository '.*' not found");
  return re;
}

// The transports a clone from a request's URL may use: those that reach
// another machine over the network, and nothing that opens a local path or
// runs a program.
std::vector<config::GitConfig> remoteProtocolConfig() {
  return {{"protocol.allow", "never"},       {"protocol.file.allow", "never"}, {"protocol.ext.allow", "never"},
          {"protocol.http.allow", "always"}, {"protocol.https.allow", "always"}, {"protocol.ssh.allow", "always"},
          {"protocol.git.allow", "always"}};
}

}  // namespace

Result<CreateRepositoryResponse> server::CreateRepository(const Context& ctx, const CreateRepositoryRequest& request) {
  if (Error err = validate(ctx, request, {storages::WithSkipRepositoryExistenceCheck()})) {
    return std::unexpected(err);
  }
  Result<git::ObjectHash> hash = git::ObjectHashByProto(request.object_format());
  if (!hash) return std::unexpected(structerr::NewInvalidArgument("%w", hash.error()));
  Result<git::ReferenceBackend> backend = git::ReferenceBackendByProto(request.reference_backend());
  if (!backend) return std::unexpected(structerr::NewInvalidArgument("%w", backend.error()));
  if (backend->Name.empty()) *backend = repoutil::NewRepositoryReferenceBackend(ctx);

  std::vector<repoutil::CreateOption> options = {repoutil::WithBranchName(request.default_branch()),
                                                 repoutil::WithObjectHash(*hash)};
  if (!backend->Name.empty()) options.push_back(repoutil::WithReferenceBackend(*backend));

  const storages::RepositoryMessage repo(request.repository());
  if (Error err = repoutil::Create(
          ctx, logger_, locator_, gitCmdFactory_, catfileCache_, *txManager_, *repositoryCounter_, repo,
          [](const ::ostrel::Repository&) { return Error(); }, options)) {
    return std::unexpected(structerr::NewInternal("creating repository: %w", err));
  }
  return CreateRepositoryResponse();
}

Result<CreateRepositoryFromURLResponse> server::CreateRepositoryFromURL(const Context& ctx,
                                                                        const CreateRepositoryFromURLRequest& request) {
  if (Error err = validate(ctx, request, {storages::WithSkipRepositoryExistenceCheck()})) {
    return std::unexpected(err);
  }
  if (request.url().empty()) return std::unexpected(structerr::NewInvalidArgument("empty Url"));
  // Only the network transports: a local path, "file://" or "ext::" would
  // let a client read the server's own files or run a program.
  if (Error err = gitcmd::ValidateRemoteURL(request.url())) {
    return std::unexpected(structerr::NewInvalidArgument("%w", err));
  }

  const git::ReferenceBackend backend = repoutil::NewRepositoryReferenceBackend(ctx);
  const Context createCtx = backend.Name.empty() ? ctx : gitcmd::ContextWithReferenceBackend(ctx, backend);

  auto seed = [&](const ::ostrel::Repository& temp) -> Error {
    const storages::RepositoryMessage message(temp);
    Result<std::string> path =
        locator_->GetRepoPath(createCtx, &message, {storages::WithRepositoryVerificationSkipped()});
    if (!path) return Errorf("getting temporary repository path: %w", path.error());

    StringWriter stderrBuf;
    auto clone = cloneFromURLCommand(createCtx, request.url(), request.resolved_address(), *path,
                                     request.http_authorization_header(), request.mirror(),
                                     {gitcmd::WithStderr(stderrBuf), gitcmd::WithDisabledHooks()});
    if (!clone) return Errorf("starting clone: %w", clone.error());
    if (Error err = (*clone)->Wait()) {
      const std::string stderrText = log::SanitizeURLs(stderrBuf.str());
      if (RE2::PartialMatch(stderrText, remoteNotFoundRegex())) {
        CreateRepositoryFromURLError detail;
        detail.mutable_remote_not_found();
        return structerr::NewNotFound("cloning repository: repository at given URL not found").WithDetail(detail);
      }
      return structerr::NewInternal("cloning repository: %w, stderr: %q", err, stderrText)
          .WithMetadata("stderr", stderrText)
          .WithMetadata("resolved_address", request.resolved_address());
    }

    std::shared_ptr<localrepo::Repo> repo = localRepoFactory_.Build(temp);
    if (Error err = removeOriginInRepo(createCtx, *repo)) return Errorf("removing origin remote: %w", err);
    return Error();
  };

  const storages::RepositoryMessage repo(request.repository());
  if (Error err = repoutil::Create(createCtx, logger_, locator_, gitCmdFactory_, catfileCache_, *txManager_,
                                   *repositoryCounter_, repo, seed, {repoutil::WithSkipInit()})) {
    return std::unexpected(structerr::NewInternal("creating repository: %w", err));
  }
  return CreateRepositoryFromURLResponse();
}

Result<std::shared_ptr<command::Command>> server::cloneFromURLCommand(
    const Context& ctx, const std::string& url, const std::string& resolvedAddress, const std::string& path,
    const std::string& authorizationHeader, bool mirror, std::vector<gitcmd::CmdOpt> opts) const {
  std::vector<gitcmd::Option> flags = {gitcmd::Flag{"--quiet"}};
  flags.push_back(gitcmd::Flag{mirror ? "--mirror" : "--bare"});

  Result<CloneURL> split = SplitCloneURL(url);
  if (!split) return std::unexpected(structerr::NewInternal("%w", split.error()));

  // Credentials reach Git only through its environment, never its command
  // line.
  std::vector<config::GitConfig> configEnv;
  if (split->credentials) {
    configEnv.push_back({"http.extraHeader", "Authorization: Basic " + base64::Encode(*split->credentials)});
  } else if (!authorizationHeader.empty()) {
    configEnv.push_back({"http.extraHeader", "Authorization: " + authorizationHeader});
  }

  std::string urlText = split->url;
  if (!resolvedAddress.empty()) {
    auto resolved = gitcmd::GetURLAndResolveConfig(urlText, resolvedAddress);
    if (!resolved) {
      return std::unexpected(structerr::NewInvalidArgument("couldn't get curloptResolve config: %w", resolved.error()));
    }
    auto& [resolvedURL, resolveConfig] = *resolved;
    urlText = resolvedURL;
    configEnv.insert(configEnv.end(), resolveConfig.begin(), resolveConfig.end());
  }
  for (config::GitConfig& pair : remoteProtocolConfig()) configEnv.push_back(std::move(pair));

  opts.push_back(gitcmd::WithConfig({{"transfer.bundleURI", "false"}}));
  opts.push_back(gitcmd::WithConfigEnv(std::move(configEnv)));
  return gitCmdFactory_->NewWithoutRepo(
      ctx, gitcmd::Command{.Name = "clone", .Flags = std::move(flags), .Args = {urlText, path}}, std::move(opts));
}

}  // namespace ostrel::service::repository
