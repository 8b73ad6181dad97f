// GetSnapshot: a tar archive of the repository's files, sent while it is
// written.
#include <memory>
#include <string>

#include "internal/ostrel/service/repository/server.h"
#include "internal/ostrel/service/repository/stream_chunks.h"
#include "internal/structerr/structerr.h"

namespace ostrel::service::repository {

Error server::GetSnapshot(const GetSnapshotRequest& request, rpc::ServerWriter<GetSnapshotResponse>& stream) {
  const Context& ctx = stream.context();
  if (Error err = validate(ctx, request)) return err;
  messageWriter writer([&stream](std::string chunk) {
    GetSnapshotResponse response;
    response.set_data(std::move(chunk));
    return stream.Send(response);
  });
  std::shared_ptr<localrepo::Repo> repo = localRepoFactory_.Build(request.repository());
  // A snapshot whose alternates could not be listed or read lacks their
  // objects and its end marker: the call fails, so that nobody builds a
  // repository from it.
  if (Error err = repo->CreateSnapshot(ctx, writer)) return err;
  return writer.Flush();
}

}  // namespace ostrel::service::repository
