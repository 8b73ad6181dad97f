#include "internal/ostrel/service/remote/server.h"

#include <utility>

#include "internal/base/format.h"
#include "internal/base/io.h"
#include "internal/base/scanner.h"
#include "internal/base/utf8.h"
#include "internal/git/gitcmd/hooks.h"
#include "internal/git/gitcmd/options.h"
#include "internal/git/gitcmd/remote.h"
#include "internal/structerr/structerr.h"

namespace ostrel::remote {

namespace {

// The name under which both queries define their remote, in the
// environment of the one Git run alone.
constexpr char kInMemoryRemote[] = "inmemory";

// The URL Git is to connect to and the pairs that pin its host to
// resolvedAddress; url unchanged and no pairs without an address.
Result<std::pair<std::string, std::vector<config::GitConfig>>> pinAddress(const std::string& url,
                                                                         const std::string& resolvedAddress) {
  if (resolvedAddress.empty()) return std::pair<std::string, std::vector<config::GitConfig>>{url, {}};
  auto pinned = gitcmd::GetURLAndResolveConfig(url, resolvedAddress);
  if (!pinned) {
    return std::unexpected(structerr::NewInvalidArgument("couldn't get curloptResolve config: %w", pinned.error()));
  }
  auto& [pinnedURL, pairs] = *pinned;
  return std::pair<std::string, std::vector<config::GitConfig>>{std::move(pinnedURL), std::move(pairs)};
}

}  // namespace

std::shared_ptr<server> NewServer(const service::Dependencies& deps) {
  return std::make_shared<server>(deps.Logger, deps.StorageLocator, deps.GitCmdFactory, deps.CatfileCache,
                                  deps.TransactionManager, deps.LocalRepositoryFactory, deps.ClientPool);
}

Result<FindRemoteRepositoryResponse> server::FindRemoteRepository(const Context& ctx,
                                                                  const FindRemoteRepositoryRequest& request) {
  if (request.remote().empty()) {
    return std::unexpected(structerr::NewInvalidArgument("empty remote can't be checked."));
  }
  // A local path or file:// would probe this machine's disks, "ext::" run
  // a command.
  if (Error err = gitcmd::ValidateRemoteURL(request.remote())) return std::unexpected(err);
  auto pinned = pinAddress(request.remote(), request.resolved_address());
  if (!pinned) return std::unexpected(pinned.error());
  auto& [url, pairs] = *pinned;
  // The URL stays off the command line: Git reads it as the URL of a
  // remote that exists only in its environment.
  pairs.push_back({Sprintf("remote.%s.url", kInMemoryRemote), url});

  StringWriter out;
  auto cmd = gitCmdFactory_->NewWithoutRepo(
      ctx, gitcmd::Command{.Name = "ls-remote", .Args = {kInMemoryRemote, "HEAD"}},
      {gitcmd::WithConfigEnv(std::move(pairs)), gitcmd::WithRemoteURLCheck(), gitcmd::WithStdout(out)});
  if (!cmd) return std::unexpected(structerr::NewInternal("error executing git command: %w", cmd.error()));

  FindRemoteRepositoryResponse response;
  // However Git fails (no such host, no repository, authentication), the
  // answer is that there is no repository there.
  if ((*cmd)->Wait()) return response;
  response.set_exists(remoteHeadExists(out.str()));
  return response;
}

Result<FindRemoteRootRefResponse> server::FindRemoteRootRef(const Context& ctx,
                                                            const FindRemoteRootRefRequest& request) {
  if (request.remote_url().empty()) return std::unexpected(structerr::NewInvalidArgument("missing remote URL"));
  const storages::RepositoryMessage repo(request.repository());
  if (Error err = locator_->ValidateRepository(ctx, request.has_repository() ? &repo : nullptr)) {
    return std::unexpected(structerr::NewInvalidArgument("%w", err));
  }
  if (Error err = gitcmd::ValidateRemoteURL(request.remote_url())) return std::unexpected(err);

  Result<std::string> ref = findRemoteRootRef(ctx, request);
  if (!ref) return std::unexpected(structerr::NewInternal("%w", ref.error()));
  FindRemoteRootRefResponse response;
  response.set_ref(std::move(*ref));
  return response;
}

Result<std::shared_ptr<command::Command>> server::findRemoteRootRefCmd(const Context& ctx,
                                                                       const FindRemoteRootRefRequest& request) {
  auto pinned = pinAddress(request.remote_url(), request.resolved_address());
  if (!pinned) return std::unexpected(pinned.error());
  auto& [url, pairs] = *pinned;
  pairs.push_back({Sprintf("remote.%s.url", kInMemoryRemote), url});
  if (!request.http_authorization_header().empty()) {
    // Keyed by the URL as the client sent it: Git matches it against the
    // remote's URL, which pinning leaves unchanged for HTTP.
    pairs.push_back({Sprintf("http.%s.extraHeader", request.remote_url()),
                     "Authorization: " + request.http_authorization_header()});
  }

  std::shared_ptr<localrepo::Repo> repo = localRepoFactory_.Build(request.repository());
  return repo->Exec(ctx, gitcmd::Command{.Name = "remote", .Action = "show", .Args = {kInMemoryRemote}},
                    {gitcmd::WithDisabledHooks(), gitcmd::WithConfigEnv(std::move(pairs)),
                     gitcmd::WithRemoteURLCheck(), gitcmd::WithSetupStdout()});
}

Result<std::string> server::findRemoteRootRef(const Context& ctx, const FindRemoteRootRefRequest& request) {
  auto cmd = findRemoteRootRefCmd(ctx, request);
  if (!cmd) return std::unexpected(cmd.error());

  constexpr std::string_view kHeadBranchPrefix = "HEAD branch: ";
  Scanner lines(**cmd, ScanLines);
  while (lines.Scan()) {
    const std::string_view line = utf8::TrimSpace(lines.Bytes());
    if (!line.starts_with(kHeadBranchPrefix)) continue;
    const std::string_view branch = line.substr(kHeadBranchPrefix.size());
    if (branch == "(unknown)") return std::unexpected(structerr::NewNotFound("no remote HEAD found"));
    // The rest of the output does not matter: the child ends with the call.
    return std::string(branch);
  }
  if (Error err = lines.Err()) return std::unexpected(err);
  if (Error err = (*cmd)->Wait()) return std::unexpected(err);
  return std::unexpected(structerr::NewNotFound("couldn't query the remote HEAD"));
}

}  // namespace ostrel::remote
