// The custom-hook RPCs: the hooks of a repository travel as one tar
// archive, read from and written to the repository's "custom_hooks"
// directory. The "Backup" and "Restore" names are the same operations as
// "Get" and "Set" with other message types.
#include <string>

#include "internal/ostrel/repoutil/custom_hooks.h"
#include "internal/ostrel/service/repository/server.h"
#include "internal/ostrel/service/repository/stream_chunks.h"
#include "internal/structerr/structerr.h"

namespace ostrel::service::repository {

template <typename Req, typename Resp>
Error server::getCustomHooks(const Req& request, rpc::ServerWriter<Resp>& stream) {
  const Context& ctx = stream.context();
  if (Error err = validate(ctx, request)) return err;
  messageWriter writer([&stream](std::string chunk) {
    Resp response;
    response.set_data(std::move(chunk));
    return stream.Send(response);
  });
  const storages::RepositoryMessage message(request.repository());
  Result<std::string> path = locator_->GetRepoPath(ctx, &message);
  if (!path) return structerr::New("get repo path: %w", path.error());
  Error err = repoutil::GetCustomHooks(ctx, logger_, *path, writer);
  if (!err) err = writer.Flush();
  if (err) return structerr::NewInternal("reading custom hooks: %w", err);
  return Error();
}

template <typename Req, typename Resp>
Error server::setCustomHooks(rpc::ServerReader<Req, Resp>& stream) {
  const Context& ctx = stream.context();
  Result<Req> first = stream.Recv();
  if (!first) return structerr::NewInternal("getting first request: %w", first.error());
  if (Error err = validate(ctx, *first)) return err;

  bool firstTaken = false;
  messageReader archive([&]() -> Result<std::string> {
    if (!firstTaken) {
      firstTaken = true;
      return std::move(*first->mutable_data());
    }
    Result<Req> next = stream.Recv();
    if (!next) return std::unexpected(next.error());
    return std::move(*next->mutable_data());
  });
  const storages::RepositoryMessage message(first->repository());
  if (Error err = repoutil::SetCustomHooks(ctx, logger_, *locator_, *txManager_, archive, message)) {
    return structerr::NewInternal("setting custom hooks: %w", err);
  }
  return stream.SendAndClose(Resp());
}

Error server::GetCustomHooks(const GetCustomHooksRequest& request,
                             rpc::ServerWriter<GetCustomHooksResponse>& stream) {
  return getCustomHooks(request, stream);
}

Error server::BackupCustomHooks(const BackupCustomHooksRequest& request,
                                rpc::ServerWriter<BackupCustomHooksResponse>& stream) {
  return getCustomHooks(request, stream);
}

Error server::SetCustomHooks(rpc::ServerReader<SetCustomHooksRequest, SetCustomHooksResponse>& stream) {
  return setCustomHooks(stream);
}

Error server::RestoreCustomHooks(rpc::ServerReader<RestoreCustomHooksRequest, RestoreCustomHooksResponse>& stream) {
  return setCustomHooks(stream);
}

}  // namespace ostrel::service::repository
