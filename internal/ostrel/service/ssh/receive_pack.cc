/*
 * Serves a push over a bidirectional stream by running `git receive-pack` as a child process. The
 * entry point checks the first message, hands the stream to the inner method and, once Git has
 * ended well, casts the closing transaction vote. Inside, a separate thread copies the client's
 * bytes through a pipe into Git's stdin while the calling thread waits for Git to exit. Git's
 * stdout, its stderr and the exit status go back over the same stream, so one mutex orders those
 * sends.
 */
#include <mutex>
#include <thread>

#include "internal/base/defer.h"
#include "internal/command/exit_error.h"
#include "internal/featureflag/featureflag.h"
#include "internal/git/stats/receive_pack.h"
#include "internal/git/gitcmd/hooks.h"
#include "internal/git/gitcmd/options.h"
#include "internal/git/gitcmd/protocol.h"
#include "internal/ostrel/service/ssh/server.h"
#include "internal/ostrel/transaction/voting.h"
#include "internal/structerr/structerr.h"
#include "streamio/adapters.h"

namespace ostrel::ssh {

namespace {

using receivePackStream = rpc::ServerReaderWriter<SSHReceivePackRequest, SSHReceivePackResponse>;

// The first message may carry only the call's parameters; Git's input starts with the second. An
// unset repository goes to the locator as null, which keeps it distinct from one that is set but
// has empty fields.
Error validateFirstReceivePackRequest(const Context& ctx, const storages::Locator& locator,
                                      const SSHReceivePackRequest& req) {
  if (req.wx_id().empty()) return NewError("empty WxId");
  if (!req.stdin().empty()) return NewError("non-empty data in first request");
  const storages::RepositoryMessage repo(req.repository());
  return locator.ValidateRepository(ctx, req.has_repository() ? &repo : nullptr);
}

}  // namespace

Error server::SSHReceivePack(receivePackStream& stream) {
  const Context& ctx = stream.context();
  Result<SSHReceivePackRequest> first = stream.Recv();
  if (!first) return structerr::NewInternal("%w", first.error());

  // Logged ahead of validation, so that a rejected request leaves a trace too.
  Value::List options;
  for (const std::string& opt : first->git_config_options()) options.push_back(Value(opt));
  log::FromContext(ctx)
      .WithFields({{"WxID", Value(first->wx_id())},
                   {"WxRepository", Value(first->wx_repository())},
                   {"WxUsername", Value(first->wx_username())},
                   {"GitConfigOptions", Value(std::move(options))},
                   {"GitProtocol", Value(first->git_protocol())}})
      .Debug("SSHReceivePack");

  if (Error err = validateFirstReceivePackRequest(ctx, *locator_, *first)) {
    return structerr::NewInvalidArgument("%w", err);
  }
  // A failed push returns here, so the committed vote below is cast only after Git exited with
  // status 0.
  if (Error err = sshReceivePack(stream, *first)) return structerr::NewInternal("%w", err);

  if (Error err = transaction::RunOnContext(ctx, [&](const txinfo::Transaction& tx) -> Error {
        Error voteErr = txManager_->Vote(ctx, tx, voting::Vote(), voting::Phase::Committed);
        // The hook layer stops the transaction when pre-receive refused the
        // push; the push itself still ended well.
        if (Is(voteErr, transaction::ErrTransactionStopped)) return Error();
        return voteErr;
      })) {
    return structerr::NewAborted("final transactional vote: %w", err);
  }
  return Error();
}

Error server::sshReceivePack(receivePackStream& stream, const SSHReceivePackRequest& first) {
  const Context& ctx = stream.context();

  // Receives wait for the client only until the call is done with it.
  auto [inputCtx, stopInput] = WithCancel(ctx);
  // Cancelling inputCtx releases a receive that is still pending. Without it, the join at the end
  // could hang on a client that keeps its side open after Git has exited.
  stream.stream().AbortReceivesWith(inputCtx);
  // Starts at the second message; the first has been consumed, and validation made sure it held no
  // stdin.
  streamio::MessageReader input(streamio::RecvStdin(stream));

  // Guards every send on the stream from here on: both writers take it, and so does the exit
  // status below.
  std::mutex sendMu;
  streamio::OutputWriter output(sendMu, streamio::SendStdout<SSHReceivePackResponse>(stream));
  streamio::OutputWriter errors(sendMu, streamio::SendStderr<SSHReceivePackResponse>(stream));
  stderrCapture captured;
  capturingWriter gitStderr(errors, captured);

  const storages::RepositoryMessage repoMessage(first.repository());
  Result<std::string> repoPath = locator_->GetRepoPath(ctx, &repoMessage);
  if (!repoPath) return repoPath.error();

  Result<std::vector<config::GitConfig>> configPairs =
      gitcmd::ConvertConfigOptions({first.git_config_options().begin(), first.git_config_options().end()});
  if (!configPairs) return configPairs.error();

  auto pipe = Pipe();
  if (!pipe) return Errorf("creating pipe: %w", pipe.error());
  std::shared_ptr<PipeReader> pipeReader = std::move(pipe->first);
  std::shared_ptr<PipeWriter> pipeWriter = std::move(pipe->second);

  // On every way out: the input task no longer waits for the client, and
  // it has ended before the call returns.
  std::thread inputTask;
  // Declared after inputTask and so destroyed before it: a std::thread that is destroyed while
  // joinable terminates the process.
  DeferStack atEnd;
  atEnd.Push([&, stop = stopInput] {
    stop();
    (void)pipeWriter->Close();
    // Returns taken before the thread starts leave inputTask empty, and joining that would throw.
    if (inputTask.joinable()) inputTask.join();
  });
  // Covers the returns before Git is started, when the read end is still open.
  atEnd.Push([&] { (void)pipeReader->Close(); });

  std::shared_ptr<localrepo::Repo> repo = localRepoFactory_.Build(first.repository());
  Result<git::ObjectHash> hash = repo->ObjectHash(ctx);
  if (!hash) return Errorf("detecting object hash: %w", hash.error());

  auto cmd = repo->Exec(ctx, gitcmd::Command{.Name = "receive-pack", .Args = {*repoPath}},
                        {gitcmd::WithStdin(*pipeReader), gitcmd::WithStdout(output), gitcmd::WithStderr(gitStderr),
                         gitcmd::WithReceivePackHooks(first, "ssh", *hash), gitcmd::WithGitProtocol(logger_, first),
                         gitcmd::WithConfig(std::move(*configPairs))});
  // Git has its own copy of the read end once it runs.
  (void)pipeReader->Close();
  // Checked only after the read end is closed, so a failed start releases it as well.
  if (!cmd) return Errorf("start cmd: %w", cmd.error());

  const bool recordStats = featureflag::ReceivePackStats.IsEnabled(ctx);
  // Runs beside Wait, since Git may answer before it has read all its input. Closing the writer is
  // what gives Git its end of input.
  inputTask = std::thread([&, pipeWriter, recordStats] {
    // Errors of the copy are not reported: Git sees the end of its input
    // either way, and a client that went away fails the call elsewhere.
    if (!recordStats) {
      (void)Copy(*pipeWriter, input);
      (void)pipeWriter->Close();
      return;
    }
    // Keeps part of what passes through the copy. The statistics are worked out after the pipe is
    // closed, so Git doesn't wait for them, though the call does through the join.
    stats::PrefixCapture capture;
    TeeReader copier(input, capture);
    (void)Copy(*pipeWriter, copier);
    (void)pipeWriter->Close();
    stats::RecordReceivePack(ctx, logger_, capture.Bytes(), *metrics_.receivePackObjects);
  });

  Error err = (*cmd)->Wait();
  // Success sends no status message. If Git exits with 1, say, the client first gets a response
  // with exit status 1 and then the call's error.
  if (!err) return Error();

  auto [code, ok] = command::ExitStatus(err);
  if (!ok) return Errorf("extracting exit status: %w", err);
  {
    SSHReceivePackResponse resp;
    resp.mutable_exit_status()->set_value(code);
    std::lock_guard lock(sendMu);
    // A failed send is only logged, so that the caller still gets the reason Git failed.
    if (Error sendErr = stream.Send(resp)) logger_.WithError(sendErr).Error("send final status code");
  }
  // Git's stderr tells a client that hung up from a real failure, as the exit status alone
  // doesn't.
  if (captured.IsHangUp()) return structerr::NewCanceled("user canceled the push");
  return Errorf("cmd wait: %w", err);
}

}  // namespace ostrel::ssh
