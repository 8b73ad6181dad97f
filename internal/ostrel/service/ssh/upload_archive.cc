/*
 * Serves Git's upload-archive over a two-way gRPC stream. The first message names the repository,
 * later ones carry Git's standard input, and standard output, standard error and the exit status
 * go back as responses. SSHUploadArchive takes and checks the first message, then sshUploadArchive
 * resolves the path, runs Git through runUploadCommand and sends the exit status last.
 */
#include <mutex>

#include "internal/command/exit_error.h"
#include "internal/git/pktline/pktline.h"
#include "internal/ostrel/service/ssh/server.h"
#include "internal/structerr/structerr.h"
#include "streamio/adapters.h"

namespace ostrel::ssh {

namespace {

using archiveStream = rpc::ServerReaderWriter<SSHUploadArchiveRequest, SSHUploadArchiveResponse>;

Error sendExitStatus(archiveStream& stream, int32_t code) {
  SSHUploadArchiveResponse resp;
  resp.mutable_exit_status()->set_value(code);
  return stream.Send(resp);
}

}  // namespace

Error server::SSHUploadArchive(archiveStream& stream) {
  Result<SSHUploadArchiveRequest> first = stream.Recv();
  if (!first) return structerr::NewInternal("%w", first.error());

  const storages::RepositoryMessage repo(first->repository());
  if (Error err = locator_->ValidateRepository(stream.context(), first->has_repository() ? &repo : nullptr)) {
    return structerr::NewInvalidArgument("%w", err);
  }
  // The first message is consumed here and the input reader starts at the next one, so stdin
  // carried in it would never reach Git.
  if (!first->stdin().empty()) {
    return structerr::NewInvalidArgument("%w", NewError("non-empty stdin in first request"));
  }

  if (Error err = sshUploadArchive(stream, *first)) return structerr::NewInternal("%w", err);
  return Error();
}

Error server::sshUploadArchive(archiveStream& stream, const SSHUploadArchiveRequest& first) {
  const Context& ctx = stream.context();
  const storages::RepositoryMessage repoMessage(first.repository());
  Result<std::string> repoPath = locator_->GetRepoPath(ctx, &repoMessage);
  if (!repoPath) return repoPath.error();

  // Receives wait for the client only until Git has ended.
  auto [inputCtx, stopInput] = WithCancel(ctx);
  stream.stream().AbortReceivesWith(inputCtx);
  streamio::MessageReader input(streamio::RecvStdin(stream));

  // Both writers send on the same stream, and gRPC allows one write at a time, so they share this
  // lock.
  std::mutex sendMu;
  streamio::OutputWriter output(sendMu, streamio::SendStdout<SSHUploadArchiveResponse>(stream));
  streamio::OutputWriter errors(sendMu, streamio::SendStderr<SSHUploadArchiveResponse>(stream));

  std::shared_ptr<localrepo::Repo> repo = localRepoFactory_.Build(first.repository());
  Error err = runUploadCommand(ctx, *repo, input, output, errors, uploadArchiveRequestTimeoutTickerFactory_(),
                               pktline::PktFlush(), /*endsAtPack=*/false,
                               gitcmd::Command{.Name = "upload-archive", .Args = {*repoPath}},
                               {}, stopInput);
  if (!err) return sendExitStatus(stream, 0);
  // When Git ran but exited non-zero, say with 128, the client gets 128 as a message and the call
  // still ends with an error.
  if (auto [code, ok] = command::ExitStatus(err); ok) {
    if (Error sendErr = sendExitStatus(stream, code)) return Errorf("sending exit status: %w", sendErr);
    return Errorf("send: %w", err);
  }
  return Errorf("running upload-archive: %w", err);
}

}  // namespace ostrel::ssh
