/*
 * Serves a push's POST: the first message carries the parameters, the later ones Git's standard
 * input, and receive-pack's output goes back on the same stream. PostReceivePack validates the
 * first message, has postReceivePack run the child to its end, and then casts the closing
 * transaction vote. When the statistics flag is on, the input passes through a tee whose captured
 * prefix is parsed as postReceivePack returns.
 */
#include <mutex>

#include "internal/base/format.h"
#include "internal/featureflag/featureflag.h"
#include "internal/git/gitcmd/hooks.h"
#include "internal/git/gitcmd/options.h"
#include "internal/git/gitcmd/protocol.h"
#include "internal/git/stats/receive_pack.h"
#include "internal/ostrel/service/smarthttp/server.h"
#include "internal/ostrel/transaction/voting.h"
#include "internal/structerr/structerr.h"
#include "streamio/adapters.h"

namespace ostrel::smarthttp {
namespace {

using Stream = rpc::ServerReaderWriter<PostReceivePackRequest, PostReceivePackResponse>;

Error validateReceivePackRequest(const Context& ctx, const storages::Locator& locator,
                                 const PostReceivePackRequest& req) {
  if (req.wx_id().empty()) return structerr::NewInvalidArgument("empty WxId");
  // The body reader starts at the second message, so data in the first would never reach Git.
  if (!req.data().empty()) return structerr::NewInvalidArgument("non-empty Data");
  const storages::RepositoryMessage repo(req.repository());
  if (Error err = locator.ValidateRepository(ctx, req.has_repository() ? &repo : nullptr)) {
    return structerr::NewInvalidArgument("%w", err);
  }
  return Error();
}

}  // namespace

Error server::PostReceivePack(Stream& stream) {
  const Context& ctx = stream.context();
  Result<PostReceivePackRequest> first = stream.Recv();
  if (!first) return first.error();

  Value::List options;
  for (const std::string& o : first->git_config_options()) options.emplace_back(o);
  logger_
      .WithFields({{"WxID", first->wx_id()},
                   {"WxRepository", first->wx_repository()},
                   {"WxUsername", first->wx_username()},
                   {"GitConfigOptions", Value(std::move(options))}})
      .DebugContext(ctx, "PostReceivePack");

  if (Error err = validateReceivePackRequest(ctx, *locator_, *first)) return err;
  if (Error err = postReceivePack(stream, *first)) return structerr::NewInternal("%w", err);

  // Cast only once Git has exited with success. A push refused by a hook gets here too, since
  // receive-pack reports the refusal in its output and still exits with zero.
  Error err = transaction::RunOnContext(ctx, [&](const txinfo::Transaction& tx) -> Error {
    return txManager_->Vote(ctx, tx, voting::Vote(), voting::Phase::Committed);
  });
  // A pre-receive hook that refused the push stopped the transaction.
  if (err && !Is(err, transaction::ErrTransactionStopped)) {
    return structerr::NewAborted("final transactional vote: %w", err);
  }
  return Error();
}

Error server::postReceivePack(Stream& stream, const PostReceivePackRequest& first) {
  const Context& ctx = stream.context();
  // Git's standard input: the data of each request after the first.
  streamio::MessageReader body([&stream]() -> std::pair<std::string, Error> {
    Result<PostReceivePackRequest> req = stream.Recv();
    // The end of the client's stream also arrives as an error from Recv; passed on unchanged, it
    // ends Git's input.
    if (!req) return {"", req.error()};
    return {std::move(*req->mutable_data()), Error()};
  });
  Reader* input = &body;

  std::optional<stats::PrefixCapture> capture;
  std::optional<TeeReader> tee;
  // Runs fn on every return, early errors included. Locals are destroyed in reverse order, so
  // record must stay below capture and tee, which fn needs alive, and above cmd, which is then
  // gone before the captured bytes are parsed.
  struct recordOnReturn {
    std::function<void()> fn;
    ~recordOnReturn() {
      if (fn) fn();
    }
  } record;
  if (featureflag::ReceivePackStats.IsEnabled(ctx)) {
    capture.emplace();
    tee.emplace(body, *capture);
    // Git now reads through the tee, so capture receives only bytes that Git has consumed.
    input = &*tee;
    record.fn = [&] { stats::RecordReceivePack(ctx, logger_, capture->Bytes(), *receivePackObjectsMetrics_); };
  }

  streamio::Writer out = streamio::NewWriter([&stream](std::string_view chunk) {
    PostReceivePackResponse resp;
    resp.set_data(std::string(chunk));
    return stream.Send(resp);
  });

  std::shared_ptr<localrepo::Repo> repo = localRepoFactory_.Build(first.repository());
  const storages::RepositoryMessage repoMsg(first.repository());
  // No has_repository check is needed: validateReceivePackRequest has already put the repository
  // to the locator, as null if absent.
  Result<std::string> repoPath = locator_->GetRepoPath(ctx, &repoMsg);
  if (!repoPath) return repoPath.error();

  Result<std::vector<config::GitConfig>> gitConfig =
      gitcmd::ConvertConfigOptions({first.git_config_options().begin(), first.git_config_options().end()});
  if (!gitConfig) return gitConfig.error();

  // Repositories may use SHA-1 or SHA-256, and the hook setup below needs to know which.
  Result<git::ObjectHash> hash = repo->ObjectHash(ctx);
  if (!hash) return Errorf("detecting object hash: %w", hash.error());

  // The child uses input and out by reference, so both must live until Wait returns.
  auto cmd = repo->Exec(
      ctx,
      gitcmd::Command{.Name = "receive-pack", .Flags = {gitcmd::Flag{"--stateless-rpc"}}, .Args = {*repoPath}},
      {gitcmd::WithStdin(*input), gitcmd::WithStdout(out), gitcmd::WithReceivePackHooks(first, "http", *hash),
       gitcmd::WithGitProtocol(logger_, first), gitcmd::WithConfig(std::move(*gitConfig))});
  if (!cmd) return structerr::NewFailedPrecondition("spawning receive-pack: %w", cmd.error());
  if (Error err = (*cmd)->Wait()) return structerr::NewFailedPrecondition("waiting for receive-pack: %w", err);
  return Error();
}

}  // namespace ostrel::smarthttp
