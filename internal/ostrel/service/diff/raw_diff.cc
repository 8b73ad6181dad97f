// RawDiff and RawPatch: Git's own diff and patch text between two commits,
// streamed as Git writes it.
#include <string>
#include <string_view>

#include "internal/base/io.h"
#include "internal/git/gitcmd/options.h"
#include "internal/ostrel/service/diff/server.h"
#include "internal/structerr/structerr.h"
#include "streamio/streamio.h"

namespace ostrel::service::diff {

namespace {

// The signature line under every patch of RawPatch.
constexpr const char* kPatchSignature = "Wendex";

}  // namespace

// Runs cmd to its end, passing its standard output to sender and keeping its standard error aside.
// When the command fails, that text goes into the error's metadata, apart from the message.
Error sendRawOutput(const Context& ctx, gitcmd::RepositoryExecutor& repo, Writer& sender, gitcmd::Command cmd) {
  StringWriter stderr;
  if (Error err = repo.ExecAndWait(ctx, std::move(cmd), {gitcmd::WithStdout(sender), gitcmd::WithStderr(stderr)})) {
    // A cause that has its own code keeps it through this wrapping: the tests expect
    // InvalidArgument for an ID that looks like an option, though still with the "cmd: " prefix.
    return structerr::NewInternal("cmd: %w", err).WithMetadata("stderr", stderr.str());
  }
  return Error();
}

Error server::RawDiff(const RawDiffRequest& request, rpc::ServerWriter<RawDiffResponse>& stream) {
  const Context& ctx = stream.context();
  if (Error err = validateRequest(ctx, *locator_, request)) return structerr::NewInvalidArgument("%w", err);

  // Full blob IDs in the index lines keep the output from depending on how far the repository
  // abbreviates them.
  gitcmd::Command cmd{.Name = "diff",
                      .Flags = {gitcmd::Flag{"--full-index"}},
                      .Args = {request.left_commit_id(), request.right_commit_id()}};
  // Each piece Git writes becomes one response. The lambda holds stream by reference, which is
  // sound because sendRawOutput waits for Git before this method returns.
  streamio::Writer sender = streamio::NewWriter([&](std::string_view piece) -> Error {
    RawDiffResponse response;
    response.set_data(std::string(piece));
    return stream.Send(response);
  });
  std::shared_ptr<localrepo::Repo> repo = localRepoFactory_.Build(request.repository());
  return sendRawOutput(ctx, *repo, sender, std::move(cmd));
}

Error server::RawPatch(const RawPatchRequest& request, rpc::ServerWriter<RawPatchResponse>& stream) {
  const Context& ctx = stream.context();
  // Must come before the range is built: with an empty left ID it would read "..<right>", which
  // Git takes as starting from HEAD.
  if (Error err = validateRequest(ctx, *locator_, request)) return structerr::NewInvalidArgument("%w", err);

  // Writes one patch for each commit in left..right. Without --stdout Git would create files
  // instead, and without --signature each patch would end in Git's own version number.
  gitcmd::Command cmd{.Name = "format-patch",
                      .Flags = {gitcmd::Flag{"--stdout"}, gitcmd::ValueFlag{"--signature", kPatchSignature}},
                      .Args = {request.left_commit_id() + ".." + request.right_commit_id()}};
  streamio::Writer sender = streamio::NewWriter([&](std::string_view piece) -> Error {
    RawPatchResponse response;
    response.set_data(std::string(piece));
    return stream.Send(response);
  });
  std::shared_ptr<localrepo::Repo> repo = localRepoFactory_.Build(request.repository());
  return sendRawOutput(ctx, *repo, sender, std::move(cmd));
}

}  // namespace ostrel::service::diff
