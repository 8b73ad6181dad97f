// GetConfig: the repository's Git configuration file, byte for byte.
#include <array>
#include <memory>
#include <string>

#include "internal/base/os.h"
#include "internal/ostrel/service/repository/server.h"
#include "internal/ostrel/service/repository/stream_chunks.h"
#include "internal/structerr/structerr.h"

namespace ostrel::service::repository {

Error server::GetConfig(const GetConfigRequest& request, rpc::ServerWriter<GetConfigResponse>& stream) {
  const Context& ctx = stream.context();
  if (Error err = validate(ctx, request)) return err;
  const storages::RepositoryMessage message(request.repository());
  Result<std::string> path =
      locator_->GetRepoPath(ctx, &message, {storages::WithRepositoryVerificationSkipped()});
  if (!path) return path.error();

  Result<std::unique_ptr<os::File>> file = os::Open(*path + "/config");
  if (!file) {
    if (os::IsNotExist(file.error())) return structerr::NewNotFound("opening gitconfig: %w", file.error());
    return structerr::NewInternal("opening gitconfig: %w", file.error());
  }
  messageWriter writer([&stream](std::string chunk) {
    GetConfigResponse response;
    response.set_data(std::move(chunk));
    return stream.Send(response);
  });
  std::array<char, 32768> buf;
  Error err;
  for (;;) {
    Result<size_t> n = (*file)->Read(buf);
    if (!n) {
      if (!Is(n.error(), ErrEOF)) err = n.error();
      break;
    }
    if ((err = writer.Write(std::string_view(buf.data(), *n)))) break;
  }
  static_cast<void>((*file)->Close());
  if (!err) err = writer.Flush();
  if (err) return structerr::NewInternal("sending config: %w", err);
  return Error();
}

}  // namespace ostrel::service::repository
