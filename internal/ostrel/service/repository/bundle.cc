#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <string>
#include <utility>

#include "internal/base/chan.h"
#include "internal/base/defer.h"
#include "internal/base/utf8.h"
#include "internal/git/housekeeping/worktrees.h"
#include "internal/git/localrepo/bundle.h"
#include "internal/ostrel/repoutil/create.h"
#include "internal/ostrel/service/repository/server.h"
#include "internal/ostrel/service/repository/stream_chunks.h"
#include "internal/structerr/structerr.h"
#include "streamio/streamio.h"

namespace ostrel::service::repository {

namespace {

// Gathers what Git writes into messages of the largest size a message may
// have, and sends them from a task of its own, so that Git goes on writing
// while a message is on its way: up to kQueued full messages wait for the
// sender, which bounds what a call holds in memory. The first failed send
// is kept and returned by every later Write and by Close; the messages
// after it are dropped.
class ChunkingWriter final : public Writer {
 public:
  // Sends one message's data, which it may keep.
  using SendFunc = std::function<Error(std::string data)>;

  ChunkingWriter(const Context& ctx, SendFunc send) : ctx_(ctx), send_(std::move(send)), queue_(kQueued) {
    buf_.reserve(kLimit);
    sender_ = std::jthread([this] {
      while (std::optional<std::string> chunk = queue_.Recv()) {
        if (failed_.load()) continue;
        if (Error err = send_(std::move(*chunk))) {
          std::lock_guard lock(mu_);
          err_ = err;
          failed_.store(true);
        }
      }
    });
  }
  ~ChunkingWriter() override { static_cast<void>(Close()); }

  Error Write(std::string_view data) override {
    while (!data.empty()) {
      if (failed_.load()) return sendError();
      const size_t n = std::min(data.size(), kLimit - buf_.size());
      buf_.append(data.data(), n);
      data.remove_prefix(n);
      if (buf_.size() == kLimit) {
        if (Error err = queue_.Send(ctx_, std::exchange(buf_, std::string()))) return err;
        buf_.reserve(kLimit);
      }
    }
    return Error();
  }

  // Sends what is gathered, waits for the sender and returns its error.
  Error Close() {
    if (!sender_.joinable()) return sendError();
    // Once the call has ended nothing is sent any more; the rest is dropped.
    if (!buf_.empty()) static_cast<void>(queue_.Send(ctx_, std::exchange(buf_, std::string())));
    queue_.Close();
    sender_.join();
    return sendError();
  }

 private:
  static constexpr size_t kLimit = streamio::WriteBufferSize;
  static constexpr size_t kQueued = 8;

  Error sendError() {
    std::lock_guard lock(mu_);
    return err_;
  }

  const Context& ctx_;
  SendFunc send_;
  Chan<std::string> queue_;
  std::string buf_;
  std::atomic<bool> failed_{false};
  std::mutex mu_;
  Error err_;
  std::jthread sender_;
};

// Patterns go to Git's standard input one per line; a pattern that would
// read as several lines, or as an option, never reaches it. "--all" alone
// is let through: it is how an incremental backup names every reference
// before it negates those of the previous step.
Error checkPattern(const std::string& pattern) {
  if (pattern.find_first_of(std::string_view("\0\n", 2)) != std::string::npos ||
      (pattern.starts_with("-") && pattern != "--all")) {
    return structerr::NewInvalidArgument("invalid pattern %q", utf8::Abbreviate(pattern));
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
  ChunkingWriter writer(ctx, [&stream](std::string chunk) {
    CreateBundleResponse response;
    response.set_data(std::move(chunk));
    return stream.Send(response);
  });
  Error err = repo->CreateBundle(ctx, writer);
  // What Git wrote before it failed still reaches the client, as it would
  // have unbuffered.
  if (Error flushErr = writer.Close(); flushErr && !err) err = flushErr;
  return err;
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

  // A refused pattern, in whichever message it comes, ends the call with
  // nothing sent: Git, which writes only once it has read every pattern, is
  // stopped, and whatever it managed to write is dropped.
  auto [gitCtx, stopGit] = WithCancel(ctx);
  DeferStack atEnd;
  atEnd.Push(stopGit);
  Error patternErr;
  std::atomic<bool> refused = false;
  auto joined = [&](const CreateBundleFromRefListRequest& request) -> Result<std::string> {
    std::string piece;
    for (int i = 0; i < request.patterns_size(); ++i) {
      if (Error err = checkPattern(request.patterns(i))) {
        patternErr = err;
        refused = true;
        stopGit();
        return std::unexpected(err);
      }
      if (i > 0) piece.push_back('\n');
      piece += request.patterns(i);
    }
    piece.push_back('\n');
    return piece;
  };
  bool firstTaken = false;
  messageReader patterns([&]() -> Result<std::string> {
    if (!firstTaken) {
      firstTaken = true;
      return joined(*first);
    }
    Result<CreateBundleFromRefListRequest> next = stream.Recv();
    if (!next) return std::unexpected(next.error());
    return joined(*next);
  });

  ChunkingWriter writer(ctx, [&stream, &refused](std::string chunk) {
    if (refused) return NewError("pattern refused");
    CreateBundleFromRefListResponse response;
    response.set_data(std::move(chunk));
    return stream.Send(response);
  });
  Error err = repo->CreateBundle(gitCtx, writer, {.Patterns = &patterns});
  if (Error flushErr = writer.Close(); flushErr && !err) err = flushErr;
  if (refused) return patternErr;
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
  messageReader bundle([&]() -> Result<std::string> {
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
  messageReader bundle([&]() -> Result<std::string> {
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

Result<GenerateBundleURIResponse> server::GenerateBundleURI(const Context& ctx,
                                                            const GenerateBundleURIRequest& request) {
  // An unconfigured server says so whatever the request.
  if (bundleURIManager_ == nullptr) {
    return std::unexpected(structerr::NewFailedPrecondition("no bundle-generation manager available"));
  }
  if (Error err = validate(ctx, request)) return std::unexpected(err);
  if (Error err = bundleURIManager_->Generate(ctx, localRepoFactory_.Build(request.repository()))) {
    return std::unexpected(structerr::NewInternal("generate bundle: %w", err));
  }
  return GenerateBundleURIResponse();
}

}  // namespace ostrel::service::repository
