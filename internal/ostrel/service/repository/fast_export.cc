// FastExport and Fsck: one Git command over a whole repository, its output
// handed to the client.
#include <memory>
#include <string>
#include <vector>

#include "internal/git/gitcmd/options.h"
#include "internal/ostrel/service/repository/server.h"
#include "internal/structerr/structerr.h"
#include "streamio/streamio.h"

namespace ostrel::service::repository {

namespace {

// Copies Git's output to the client in messages of at most
// streamio::WriteBufferSize bytes, none empty.
Error sendFastExportChunked(command::Command& cmd, rpc::ServerWriter<FastExportResponse>& stream) {
  streamio::Writer writer = streamio::NewWriter([&stream](std::string_view chunk) {
    FastExportResponse response;
    response.set_data(std::string(chunk));
    return stream.Send(response);
  });
  std::string buf(streamio::WriteBufferSize, '\0');
  for (;;) {
    Result<size_t> n = cmd.Read(std::span<char>(buf.data(), buf.size()));
    if (!n) {
      if (Is(n.error(), ErrEOF)) return Error();
      return n.error();
    }
    if (Error err = writer.Write(std::string_view(buf.data(), *n))) return err;
  }
}

}  // namespace

Error server::FastExport(const FastExportRequest& request, rpc::ServerWriter<FastExportResponse>& stream) {
  const Context& ctx = stream.context();
  if (!request.has_repository()) return structerr::NewInvalidArgument("repository is not set");
  std::shared_ptr<localrepo::Repo> repo = localRepoFactory_.Build(request.repository());
  StringWriter stderrBuf;
  auto cmd = repo->Exec(ctx, gitcmd::Command{.Name = "fast-export", .Flags = {gitcmd::Flag{"--all"}}},
                        {gitcmd::WithSetupStdout(), gitcmd::WithStderr(stderrBuf)});
  if (!cmd) {
    return structerr::NewInternal("cmd start failed: %w", cmd.error()).WithMetadata("stderr", stderrBuf.str());
  }
  Error sendErr = sendFastExportChunked(**cmd, stream);
  // Git may stop early, on a corrupt or missing object, with its output
  // cut short but well formed up to there: only its exit status tells a
  // whole export from a truncated one.
  Error waitErr = (*cmd)->Wait();
  if (sendErr) {
    return structerr::NewInternal("sending chunked response failed: %w", sendErr)
        .WithMetadata("stderr", stderrBuf.str());
  }
  if (waitErr) {
    std::string text = stderrBuf.str();
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return structerr::NewInternal("waiting for git fast-export: %w: %s", waitErr, text)
        .WithMetadata("stderr", stderrBuf.str());
  }
  return Error();
}

Result<FsckResponse> server::Fsck(const Context& ctx, const FsckRequest& request) {
  if (Error err = validate(ctx, request)) return std::unexpected(err);
  std::shared_ptr<localrepo::Repo> repo = localRepoFactory_.Build(request.repository());
  // Standard output and error share the writer, and with it one pipe, so
  // the report keeps Git's order.
  StringWriter output;
  std::vector<gitcmd::Option> flags = {gitcmd::Flag{"--no-progress"}, gitcmd::Flag{"--no-dangling"}};
  if (request.repo_only()) flags.push_back(gitcmd::Flag{"--no-full"});
  auto cmd = repo->Exec(ctx, gitcmd::Command{.Name = "fsck", .Flags = std::move(flags)},
                        {gitcmd::WithStdout(output), gitcmd::WithStderr(output)});
  if (!cmd) return std::unexpected(cmd.error());
  FsckResponse response;
  if (Error err = (*cmd)->Wait()) response.set_error(output.str());
  return response;
}

}  // namespace ostrel::service::repository
