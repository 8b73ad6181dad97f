/*
 * Answers the two reference-advertisement RPCs by running Git's upload-pack or receive-pack with
 * --advertise-refs and streaming its output back. Both entry points go through infoRefs, which
 * validates the repository, resolves its path and wraps the stream in a writer. handleInfoRefs
 * then writes the service header and runs Git into that writer. For upload-pack with a cache
 * configured, tryCache stands between the two and takes handleInfoRefs as a callback.
 */
#include "internal/base/format.h"
#include "internal/git/gitcmd/hooks.h"
#include "internal/git/gitcmd/options.h"
#include "internal/git/gitcmd/protocol.h"
#include "internal/git/pktline/pktline.h"
#include "internal/ostrel/service/smarthttp/server.h"
#include "internal/structerr/structerr.h"
#include "streamio/streamio.h"

namespace ostrel::smarthttp {

Error server::InfoRefsUploadPack(const InfoRefsRequest& request, rpc::ServerWriter<InfoRefsResponse>& stream) {
  return infoRefs(request, stream, "upload-pack");
}

Error server::InfoRefsReceivePack(const InfoRefsRequest& request, rpc::ServerWriter<InfoRefsResponse>& stream) {
  return infoRefs(request, stream, "receive-pack");
}

Error server::infoRefs(const InfoRefsRequest& request, rpc::ServerWriter<InfoRefsResponse>& stream,
                       const std::string& service) {
  const Context& ctx = stream.context();
  const storages::RepositoryMessage repoMsg(request.repository());
  // A request without a repository is passed on as null, so the locator can tell it from one whose
  // repository has empty fields.
  const storages::Repository* target = request.has_repository() ? &repoMsg : nullptr;
  if (Error err = locator_->ValidateRepository(ctx, target)) return structerr::NewInvalidArgument("%w", err);
  std::shared_ptr<localrepo::Repo> repo = localRepoFactory_.Build(request.repository());
  Result<std::string> repoPath = locator_->GetRepoPath(ctx, target);
  if (!repoPath) return repoPath.error();

  // Each chunk written becomes one response message. The writer holds the stream by reference and
  // must not outlive this call.
  streamio::Writer w = streamio::NewWriter([&stream](std::string_view chunk) {
    InfoRefsResponse resp;
    resp.set_data(std::string(chunk));
    return stream.Send(resp);
  });
  if (service != "upload-pack" || infoRefCache_ == nullptr) {
    return handleInfoRefs(ctx, service, *repoPath, *repo, request, w);
  }
  // Only the upload-pack advertisement is served from the disk cache; the
  // cache decides which requests it can take.
  return infoRefCache_->tryCache(ctx, request, w, [&](Writer& out) {
    return handleInfoRefs(ctx, service, *repoPath, *repo, request, out);
  });
}

Error server::handleInfoRefs(const Context& ctx, const std::string& service, const std::string& repoPath,
                             localrepo::Repo& repo, const InfoRefsRequest& req, Writer& w) {
  logger_.WithField("service", service).DebugContext(ctx, "handleInfoRefs");

  std::vector<gitcmd::CmdOpt> opts = {gitcmd::WithGitProtocol(logger_, req), gitcmd::WithStdout(w)};
  // An advertisement updates nothing: no hook runs, but the factory wants
  // receive-pack's hooks declared.
  if (service == "receive-pack") opts.push_back(gitcmd::WithDisabledHooks());

  Result<std::vector<config::GitConfig>> cfg =
      gitcmd::ConvertConfigOptions({req.git_config_options().begin(), req.git_config_options().end()});
  // Must come before the first write to w: a bad option is then refused with no part of an
  // advertisement sent.
  if (!cfg) return cfg.error();
  for (config::GitConfig& c : bundleURIConfig(ctx, req.repository())) cfg->push_back(std::move(c));
  opts.push_back(gitcmd::WithConfig(std::move(*cfg)));

  // The pkt-line length counts its own four digits: "# service=git-upload-pack\n" is 26 bytes, so
  // the line starts with 001e (30).
  if (Error err = pktline::WriteString(w, Sprintf("# service=git-%s\n", service)).second) {
    return structerr::NewInternal("pktLine: %w", err);
  }
  if (Error err = pktline::WriteFlush(w)) return structerr::NewInternal("pktFlush: %w", err);

  // Git writes straight to w, so the header and flush above have to be out before the child
  // starts.
  auto cmd = repo.Exec(ctx,
                       gitcmd::Command{.Name = service,
                                       .Flags = {gitcmd::Flag{"--stateless-rpc"}, gitcmd::Flag{"--advertise-refs"}},
                                       .Args = {repoPath}},
                       std::move(opts));
  if (!cmd) return structerr::NewInternal("cmd: %w", cmd.error());
  // A failure of Git itself shows up here, possibly after part of the advertisement has been sent.
  if (Error err = (*cmd)->Wait()) return structerr::NewInternal("wait: %w", err);
  return Error();
}

}  // namespace ostrel::smarthttp
