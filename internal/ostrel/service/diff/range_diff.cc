// RawRangeDiff: Git's comparison of two ranges of commits, streamed
// unparsed.
#include <span>
#include <string>
#include <vector>

#include "internal/base/format.h"
#include "internal/git/gitcmd/options.h"
#include "internal/ostrel/service/diff/server.h"
#include "internal/structerr/structerr.h"
#include "streamio/streamio.h"

namespace ostrel::service::diff {

namespace {

// The size of each read of Git's output.
constexpr size_t kRawRangeDiffReadSize = 32 * 1024;

// The ranges a request names, checked, as Git's positional
// arguments (none when no form is set).
template <typename R>
Result<std::vector<std::string>> rangeArgs(const R& request) {
  switch (request.range_spec_case()) {
    case R::kRevisionRange: {
      const auto& r = request.revision_range();
      if (r.rev1().empty()) return std::unexpected(NewError("empty Rev1"));
      if (r.rev2().empty()) return std::unexpected(NewError("empty Rev2"));
      return std::vector<std::string>{Sprintf("%s...%s", r.rev1(), r.rev2())};
    }
    case R::kRangePair: {
      const auto& r = request.range_pair();
      if (r.range1().empty()) return std::unexpected(NewError("empty Range1"));
      if (r.range2().empty()) return std::unexpected(NewError("empty Range2"));
      return std::vector<std::string>{r.range1(), r.range2()};
    }
    case R::kBaseWithRevisions: {
      const auto& r = request.base_with_revisions();
      if (r.rev1().empty()) return std::unexpected(NewError("empty Rev1"));
      if (r.rev2().empty()) return std::unexpected(NewError("empty Rev2"));
      if (r.base().empty()) return std::unexpected(NewError("empty Base"));
      return std::vector<std::string>{r.base(), r.rev1(), r.rev2()};
    }
    default:
      return std::vector<std::string>{};
  }
}

// The ranges a request names, as text for the log.
template <typename R>
std::string rangeSpecText(const R& request) {
  switch (request.range_spec_case()) {
    case R::kRevisionRange:
      return "revision_range {" + request.revision_range().ShortDebugString() + "}";
    case R::kRangePair:
      return "range_pair {" + request.range_pair().ShortDebugString() + "}";
    case R::kBaseWithRevisions:
      return "base_with_revisions {" + request.base_with_revisions().ShortDebugString() + "}";
    default:
      return "";
  }
}

}  // namespace

Error sendRawRangeDiffOutput(const Context& ctx, localrepo::Repo& repo, Writer& sender, gitcmd::Command cmd) {
  auto started = repo.Exec(ctx, std::move(cmd), {gitcmd::WithSetupStdout()});
  if (!started) return structerr::NewInternal("cmd: %w", started.error());
  command::Command& process = **started;
  std::string buf(kRawRangeDiffReadSize, '\0');
  for (;;) {
    Result<size_t> n = process.Read(std::span<char>(buf.data(), buf.size()));
    if (!n) {
      if (n.error() != ErrEOF) return structerr::NewInternal("send: %w", n.error());
      break;
    }
    if (Error err = sender.Write(std::string_view(buf.data(), *n))) return structerr::NewInternal("send: %w", err);
  }
  return process.Wait();
}

Error server::RawRangeDiff(const RawRangeDiffRequest& request, rpc::ServerWriter<RawRangeDiffResponse>& stream) {
  const Context& ctx = stream.context();
  logger_.WithField("RangeSpec", Value(rangeSpecText(request))).DebugContext(ctx, "RawRangeDiff");

  std::optional<storages::RepositoryMessage> named;
  if (request.has_repository()) named.emplace(request.repository());
  if (Error err = locator_->ValidateRepository(ctx, named ? &*named : nullptr)) {
    return structerr::NewInvalidArgument("%w", err);
  }
  Result<std::vector<std::string>> args = rangeArgs(request);
  if (!args) return structerr::NewInvalidArgument("%w", args.error());

  std::shared_ptr<localrepo::Repo> repo = localRepoFactory_.Build(request.repository());
  Result<git::ObjectHash> objectHash = repo->ObjectHash(ctx);
  if (!objectHash) return structerr::NewInternal("detecting object hash: %w", objectHash.error());

  streamio::Writer sender = streamio::NewWriter([&](std::string_view piece) -> Error {
    RawRangeDiffResponse response;
    response.set_data(std::string(piece));
    return stream.Send(response);
  });
  return sendRawRangeDiffOutput(
      ctx, *repo, sender,
      gitcmd::Command{.Name = "range-diff",
                      .Flags = {gitcmd::Flag{Sprintf("--abbrev=%d", objectHash->EncodedLen())}},
                      .Args = std::move(*args)});
}

}  // namespace ostrel::service::diff
