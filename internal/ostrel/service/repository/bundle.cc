#include <functional>
#include <string>
#include <utility>

#include "internal/git/housekeeping/worktrees.h"
#include "internal/git/localrepo/bundle.h"
#include "internal/ostrel/repoutil/create.h"
#include "internal/ostrel/service/repository/server.h"
#include "internal/structerr/structerr.h"
#include "streamio/streamio.h"

namespace ostrel::service::repository {

namespace {

// A reader over the pieces a function yields in turn: each piece is handed
// out whole before the function is asked for the next; the function's
// error (ErrEOF at the end of the client's stream) ends the input.
class PieceReader final : public Reader {
 public:
  using NextFunc = std::function<Result<std::string>()>;
  explicit PieceReader(NextFunc next) : next_(std::move(next)) {}

  Result<size_t> Read(std::span<char> buf) override {
    while (off_ == piece_.size()) {
      if (err_) return std::unexpected(err_);
      Result<std::string> piece = next_();
      if (!piece) {
        err_ = piece.error();
        return std::unexpected(err_);
      }
      piece_ = std::move(*piece);
      off_ = 0;
    }
    const size_t n = std::min(buf.size(), piece_.size() - off_);
    std::copy_n(piece_.data() + off_, n, buf.data());
    off_ += n;
    return n;
  }

 private:
  NextFunc next_;
  std::string piece_;
  size_t off_ = 0;
  Error err_;
};

// Patterns go to Git's standard input one per line; a pattern that would
// read as several lines, or as an option, never reaches it.
Error checkPattern(const std::string& pattern) {
  if (pattern.find_first_of(std::string_view("\0\n", 2)) != std::string::npos || pattern.starts_with("-")) {
    return structerr::NewInvalidArgument("invalid pattern %q", pattern);
  }
  return Error();
}

}  // namespace

Error server::CreateBundle(const CreateBundleRequest& request, rpc::ServerWriter<CreateBundleResponse>& stream) {
  const Context& ctx = stream.context();
  if (Error err = validate(ctx, request)) return err;
  std::shared_ptr<localrepo::Repo> repo = localRepoFactory_.Build(request.repository());
  if (Error err = housekeeping::CleanupWorktrees(ctx, *repo)) {
    return structerr::NewInternal("cleaning up worktrees: %w", err);
  }
  streamio::Writer writer = streamio::NewWriter([&stream](std::string_view chunk) {
    CreateBundleResponse response;
    response.set_data(std::string(chunk));
    return stream.Send(response);
  });
  return repo->CreateBundle(ctx, writer);
}

Error server::CreateBundleFromRefList(
    rpc::ServerReaderWriter<CreateBundleFromRefListRequest, CreateBundleFromRefListResponse>& stream) {
  const Context& ctx = stream.context();
  Result<CreateBundleFromRefListRequest> first = stream.Recv();
  if (!first) return first.error();
  if (Error err = validate(ctx, *first)) return err;
  std::shared_ptr<localrepo::Repo> repo = localRepoFactory_.Build(first->repository());
  if (Error err = housekeeping::CleanupWorktrees(ctx, *repo)) {
    return structerr::NewInternal("cleaning up worktrees: %w", err);
  }

  Error patternErr;
  auto joined = [&patternErr](const CreateBundleFromRefListRequest& request) -> Result<std::string> {
    std::string piece;
    for (int i = 0; i < request.patterns_size(); ++i) {
      if (Error err = checkPattern(request.patterns(i))) {
        patternErr = err;
        return std::unexpected(err);
      }
      if (i > 0) piece.push_back('\n');
      piece += request.patterns(i);
    }
    piece.push_back('\n');
    return piece;
  };
  bool firstTaken = false;
  PieceReader patterns([&]() -> Result<std::string> {
    if (!firstTaken) {
      firstTaken = true;
      return joined(*first);
    }
    Result<CreateBundleFromRefListRequest> next = stream.Recv();
    if (!next) return std::unexpected(next.error());
    return joined(*next);
  });

  streamio::Writer writer = streamio::NewWriter([&stream](std::string_view chunk) {
    CreateBundleFromRefListResponse response;
    response.set_data(std::string(chunk));
    return stream.Send(response);
  });
  Error err = repo->CreateBundle(ctx, writer, {.Patterns = &patterns});
  if (patternErr) return patternErr;
  if (err) {
    if (Is(err, localrepo::ErrEmptyBundle)) return structerr::NewFailedPrecondition("%w", err);
    return structerr::NewInternal("%w", err);
  }
  return Error();
}

Error server::CreateRepositoryFromBundle(
    rpc::ServerReader<CreateRepositoryFromBundleRequest, CreateRepositoryFromBundleResponse>& stream) {
  Result<CreateRepositoryFromBundleRequest> first = stream.Recv();
  if (!first) return structerr::NewInternal("first request failed: %w", first.error());
  if (Error err = validate(stream.context(), *first, {storages::WithSkipRepositoryExistenceCheck()})) return err;

  const git::ReferenceBackend backend = repoutil::NewRepositoryReferenceBackend(stream.context());
  const Context ctx =
      backend.Name.empty() ? stream.context() : gitcmd::ContextWithReferenceBackend(stream.context(), backend);

  bool firstTaken = false;
  PieceReader bundle([&]() -> Result<std::string> {
    if (!firstTaken) {
      firstTaken = true;
      return first->data();
    }
    Result<CreateRepositoryFromBundleRequest> next = stream.Recv();
    if (!next) return std::unexpected(next.error());
    return std::move(*next->mutable_data());
  });

  auto seed = [&](const ::ostrel::Repository& temp) -> Error {
    std::shared_ptr<localrepo::Repo> repo = localRepoFactory_.Build(temp);
    if (Error err = repo->CloneBundle(ctx, bundle)) return structerr::NewInternal("cloning bundle: %w", err);
    return Error();
  };
  const storages::RepositoryMessage target(first->repository());
  if (Error err = repoutil::Create(ctx, logger_, locator_, gitCmdFactory_, catfileCache_, *txManager_,
                                   *repositoryCounter_, target, seed, {repoutil::WithSkipInit()})) {
    return structerr::NewInternal("creating repository: %w", err);
  }
  return stream.SendAndClose(CreateRepositoryFromBundleResponse());
}

Error server::FetchBundle(rpc::ServerReader<FetchBundleRequest, FetchBundleResponse>& stream) {
  const Context& ctx = stream.context();
  Result<FetchBundleRequest> first = stream.Recv();
  if (!first) return structerr::NewInternal("first request: %w", first.error());
  if (Error err = validate(ctx, *first)) return err;

  bool firstTaken = false;
  PieceReader bundle([&]() -> Result<std::string> {
    if (!firstTaken) {
      firstTaken = true;
      return first->data();
    }
    Result<FetchBundleRequest> next = stream.Recv();
    if (!next) return std::unexpected(next.error());
    return std::move(*next->mutable_data());
  });

  std::shared_ptr<localrepo::Repo> repo = localRepoFactory_.Build(first->repository());
  const storages::RepositoryMessage message(first->repository());
  if (Result<std::string> path = locator_->GetRepoPath(ctx, &message); !path) return path.error();
  if (Error err = repo->FetchBundle(ctx, *txManager_, bundle, {.UpdateHead = first->update_head()})) {
    return structerr::NewInternal("%w", err);
  }
  return stream.SendAndClose(FetchBundleResponse());
}

}  // namespace ostrel::service::repository
