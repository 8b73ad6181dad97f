#include "internal/git/gitpipe/catfile.h"

#include <atomic>
#include <deque>
#include <optional>
#include <utility>

#include "internal/base/bufio.h"
#include "internal/base/format.h"
#include "internal/base/io.h"
#include "internal/featureflag/featureflag.h"
#include "internal/git/gitcmd/git_version.h"
#include "internal/git/gitcmd/options.h"
#include "internal/git/gitpipe/pull_iterator.h"

namespace ostrel::gitpipe {

const Error ErrObjectNotConsumed = NewError("previous object was not read to its end");

namespace {

const Error errObjectExpired = NewError("object read after the next object was asked for");

// The request side of CatfileInfo and CatfileObject: pulls the input, writes
// one request per input object and flushes every kCatfileRequestWindow
// requests and once at the end of the input. Requests are written only when
// every earlier answer has been taken, so the process is never asked for
// more while its output waits to be read, and writing can never block on a
// process that is blocked writing to us.
class requestWindow {
 public:
  // A request whose answer is to be read next, or a failure of the request
  // side, which comes after the answers of every earlier request.
  struct request {
    git::ObjectID objectID;
    std::string objectName;
    std::string trailers;
    Error err;
  };

  enum class kind { info, object };

  requestWindow(catfile::Queue& queue, std::shared_ptr<ObjectIterator> input, kind k)
      : queue_(queue),
        input_(std::move(input)),
        trailers_(k == kind::object ? dynamic_cast<const trailerCarrier*>(input_.get()) : nullptr),
        kind_(k) {}

  std::optional<request> next(const Context& ctx) {
    while (pending_.empty()) {
      if (done_) return std::nullopt;
      fill(ctx);
    }
    request r = std::move(pending_.front());
    pending_.pop_front();
    return r;
  }

 private:
  void fill(const Context& ctx) {
    size_t unflushed = 0;
    // Requests without a flush get no answer: they are dropped, and the
    // reader stays dirty, so the cache closes it.
    auto fail = [&](Error err) {
      pending_.resize(pending_.size() - unflushed);
      pending_.push_back(request{.err = std::move(err)});
      done_ = true;
    };

    for (;;) {
      if (!input_->Next()) {
        Error flushErr = queue_.Flush(ctx);
        if (flushErr) {
          fail(flushErr);
        } else if (Error inputErr = input_->Err()) {
          pending_.push_back(request{.err = inputErr});
          done_ = true;
        } else {
          done_ = true;
        }
        return;
      }

      git::ObjectID oid = input_->ObjectID();
      const git::Revision revision = oid.Revision();
      Error err = kind_ == kind::info ? queue_.RequestInfo(ctx, revision) : queue_.RequestObject(ctx, revision);
      if (err) {
        // The requests written before it are answered first.
        if (unflushed > 0 && !queue_.Flush(ctx)) unflushed = 0;
        fail(err);
        return;
      }
      pending_.push_back(request{.objectID = std::move(oid),
                                 .objectName = input_->ObjectName(),
                                 .trailers = trailers_ != nullptr ? trailers_->Trailers() : std::string()});
      ++unflushed;
      if (++sent_ % kCatfileRequestWindow == 0) {
        if (Error flushErr = queue_.Flush(ctx)) fail(flushErr);
        return;
      }
    }
  }

  catfile::Queue& queue_;
  std::shared_ptr<ObjectIterator> input_;
  const trailerCarrier* trailers_;
  const kind kind_;
  std::deque<request> pending_;
  size_t sent_ = 0;
  bool done_ = false;
};

// Gives a lent queue back, once.
class queueLease {
 public:
  explicit queueLease(catfile::ReleaseFunc release) : release_(std::move(release)) {}
  ~queueLease() { Release(); }
  queueLease(const queueLease&) = delete;
  queueLease& operator=(const queueLease&) = delete;

  void Release() {
    if (release_) std::exchange(release_, nullptr)();
  }

 private:
  catfile::ReleaseFunc release_;
};

class catfileInfoIterator final : public pullIterator<CatfileInfoIterator, CatfileInfoResult> {
 public:
  catfileInfoIterator(const Context& ctx, std::shared_ptr<catfile::ObjectInfoReader> reader, catfile::Queue& queue,
                      catfile::ReleaseFunc release, std::shared_ptr<ObjectIterator> input, catfileInfoConfig cfg)
      : pullIterator(ctx),
        reader_(std::move(reader)),
        queue_(queue),
        lease_(std::move(release)),
        window_(queue, std::move(input), requestWindow::kind::info),
        skip_(std::move(cfg.skipResult)) {}

 private:
  std::optional<CatfileInfoResult> produce() override {
    for (;;) {
      std::optional<requestWindow::request> request = window_.next(ctx_);
      if (!request) return std::nullopt;
      if (request->err) return failure(std::move(request->err));
      ostrel::Result<catfile::ObjectInfo> info = queue_.ReadInfo(ctx_);
      if (!info) return failure(Errorf("retrieving object info for %q: %w", request->objectID.String(), info.error()));
      if (skip_ && skip_(*info)) {
        if (ctx_.Done()) return std::nullopt;
        continue;
      }
      CatfileInfoResult result;
      result.ObjectName = std::move(request->objectName);
      result.ObjectInfo = std::move(*info);
      return result;
    }
  }

  void finish() override { lease_.Release(); }

  // Kept alive as long as its queue is in use.
  std::shared_ptr<catfile::ObjectInfoReader> reader_;
  catfile::Queue& queue_;
  queueLease lease_;
  requestWindow window_;
  std::function<bool(const catfile::ObjectInfo&)> skip_;
};

// An object handed out by CatfileObject: it notes when it has been read to
// its end, and refuses reads once the next object was asked for.
class synchronizingObject final : public git::Object {
 public:
  explicit synchronizingObject(catfile::Object object) : object_(std::move(object)) {}

  git::ObjectID ObjectID() const override { return object_.ObjectID(); }
  int64_t ObjectSize() const override { return object_.ObjectSize(); }
  std::string ObjectType() const override { return object_.ObjectType(); }

  ostrel::Result<size_t> Read(std::span<char> buf) override {
    if (expired_.load()) return std::unexpected(errObjectExpired);
    ostrel::Result<size_t> n = object_.Read(buf);
    if (!n && Is(n.error(), ErrEOF)) consumed_.store(true);
    return n;
  }

  std::pair<int64_t, Error> WriteTo(Writer& w) override {
    if (expired_.load()) return {0, errObjectExpired};
    std::pair<int64_t, Error> copied = object_.WriteTo(w);
    consumed_.store(true);
    return copied;
  }

  bool consumed() const { return consumed_.load(); }
  void expire() { expired_.store(true); }

 private:
  catfile::Object object_;
  // Atomic: the consumer may read the object on a thread of its own.
  std::atomic<bool> consumed_{false};
  std::atomic<bool> expired_{false};
};

class catfileObjectIterator final : public pullIterator<CatfileObjectIterator, CatfileObjectResult> {
 public:
  catfileObjectIterator(const Context& ctx, std::shared_ptr<catfile::ObjectContentReader> reader,
                        catfile::Queue& queue, catfile::ReleaseFunc release, std::shared_ptr<ObjectIterator> input)
      : pullIterator(ctx),
        reader_(std::move(reader)),
        queue_(queue),
        lease_(std::move(release)),
        window_(queue, std::move(input), requestWindow::kind::object) {}

  ~catfileObjectIterator() override {
    if (current_) current_->expire();
  }

 private:
  std::optional<CatfileObjectResult> produce() override {
    if (current_) {
      if (!current_->consumed()) return failure(Errorf("requesting object: %w", ErrObjectNotConsumed));
      current_->expire();
      current_.reset();
    }
    std::optional<requestWindow::request> request = window_.next(ctx_);
    if (!request) return std::nullopt;
    if (request->err) return failure(std::move(request->err));
    ostrel::Result<catfile::Object> object = queue_.ReadObject(ctx_);
    if (!object) return failure(Errorf("requesting object: %w", object.error()));
    current_ = std::make_shared<synchronizingObject>(std::move(*object));

    CatfileObjectResult result;
    result.ObjectName = std::move(request->objectName);
    result.Trailers = std::move(request->trailers);
    result.Object = current_;
    return result;
  }

  void finish() override {
    if (current_) current_->expire();
    lease_.Release();
  }

  std::shared_ptr<catfile::ObjectContentReader> reader_;
  catfile::Queue& queue_;
  queueLease lease_;
  requestWindow window_;
  std::shared_ptr<synchronizingObject> current_;
};

class allObjectsIterator final : public pullIterator<CatfileInfoIterator, CatfileInfoResult> {
 public:
  allObjectsIterator(const Context& ctx, gitcmd::RepositoryExecutor& repo, catfileInfoConfig cfg)
      : pullIterator(ctx), skip_(std::move(cfg.skipResult)) {
    startErr_ = start(repo, cfg.objectType);
  }

 private:
  Error start(gitcmd::RepositoryExecutor& repo, const std::string& objectType) {
    ostrel::Result<git::ObjectHash> hash = repo.ObjectHash(ctx_);
    if (!hash) return Errorf("detecting object hash: %w", hash.error());
    hash_ = std::move(*hash);

    // Git filters by type from 2.50 on; before, the objects of other types
    // are dropped here.
    bool gitFilters = false;
    if (!objectType.empty()) {
      ostrel::Result<gitcmd::Version> version = gitcmd::RepoGitVersion(ctx_, repo);
      if (!version) return version.error();
      gitFilters = version->SupportsCatfileFilter();
      if (!gitFilters) {
        if (objectType != "blob" && objectType != "tree" && objectType != "commit" && objectType != "tag") {
          return Errorf("invalid object type %q", objectType);
        }
        onlyType_ = objectType;
      }
    }

    std::vector<gitcmd::Option> flags;
    if (featureflag::MailmapOptions.IsEnabled(ctx_)) flags.emplace_back(gitcmd::Flag{"--use-mailmap"});
    flags.emplace_back(gitcmd::Flag{"--batch-check"});
    flags.emplace_back(gitcmd::Flag{"--batch-all-objects"});
    flags.emplace_back(gitcmd::Flag{"--buffer"});
    flags.emplace_back(gitcmd::Flag{"--unordered"});
    if (gitFilters) flags.emplace_back(gitcmd::Flag{"--filter=object:type=" + objectType});

    ostrel::Result<std::shared_ptr<command::Command>> cmd =
        repo.Exec(ctx_, gitcmd::Command{.Name = "cat-file", .Flags = std::move(flags)},
                  {gitcmd::WithStderr(*stderr_), gitcmd::WithSetupStdout(), withKeepAlive(stderr_)});
    if (!cmd) return Errorf("spawning cat-file failed: %w", cmd.error());
    cmd_ = std::move(*cmd);
    output_ = std::make_unique<BufferedReader>(*cmd_, kOutputBuffer);
    return Error();
  }

  std::optional<CatfileInfoResult> produce() override {
    if (startErr_) return failure(startErr_);
    for (;;) {
      ostrel::Result<catfile::ObjectInfo> info = catfile::ParseObjectInfo(hash_, *output_, false);
      if (!info) {
        if (!Is(info.error(), ErrEOF)) return failure(Errorf("parsing object info: %w", info.error()));
        if (Error err = cmd_->Wait()) return failure(Errorf("cat-file failed: %w, stderr: %q", err, stderr_->str()));
        return std::nullopt;
      }
      if ((!onlyType_.empty() && info->Type != onlyType_) || (skip_ && skip_(*info))) {
        if (ctx_.Done()) return std::nullopt;
        continue;
      }
      CatfileInfoResult result;
      result.ObjectInfo = std::move(*info);
      return result;
    }
  }

  // Git writes a line of up to about 80 bytes per object; one read takes
  // what the pipe holds.
  static constexpr size_t kOutputBuffer = 64 * 1024;

  std::function<bool(const catfile::ObjectInfo&)> skip_;
  // The one type to hand out, when Git cannot filter by type itself.
  std::string onlyType_;
  Error startErr_;
  git::ObjectHash hash_;
  std::shared_ptr<StringWriter> stderr_ = std::make_shared<StringWriter>();
  std::shared_ptr<command::Command> cmd_;
  std::unique_ptr<BufferedReader> output_;
};

}  // namespace

CatfileInfoOption WithSkipCatfileInfoResult(std::function<bool(const catfile::ObjectInfo&)> skip) {
  return [skip = std::move(skip)](catfileInfoConfig& cfg) { cfg.skipResult = skip; };
}

CatfileInfoOption WithCatfileObjectTypeFilter(std::string objectType) {
  return [objectType = std::move(objectType)](catfileInfoConfig& cfg) { cfg.objectType = objectType; };
}

ostrel::Result<std::unique_ptr<CatfileInfoIterator>> CatfileInfo(const Context& ctx,
                                                         std::shared_ptr<catfile::ObjectInfoReader> reader,
                                                         std::shared_ptr<ObjectIterator> input,
                                                         std::vector<CatfileInfoOption> opts) {
  catfileInfoConfig cfg;
  for (const CatfileInfoOption& opt : opts) opt(cfg);
  ostrel::Result<std::pair<catfile::Queue*, catfile::ReleaseFunc>> queue = reader->Queue(ctx);
  if (!queue) return std::unexpected(queue.error());
  auto [q, release] = std::move(*queue);
  return std::make_unique<catfileInfoIterator>(ctx, std::move(reader), *q, std::move(release), std::move(input),
                                               std::move(cfg));
}

std::unique_ptr<CatfileInfoIterator> CatfileInfoAllObjects(const Context& ctx, gitcmd::RepositoryExecutor& repo,
                                                           std::vector<CatfileInfoOption> opts) {
  catfileInfoConfig cfg;
  for (const CatfileInfoOption& opt : opts) opt(cfg);
  return std::make_unique<allObjectsIterator>(ctx, repo, std::move(cfg));
}

ostrel::Result<std::unique_ptr<CatfileObjectIterator>> CatfileObject(const Context& ctx,
                                                             std::shared_ptr<catfile::ObjectContentReader> reader,
                                                             std::shared_ptr<ObjectIterator> input) {
  ostrel::Result<std::pair<catfile::Queue*, catfile::ReleaseFunc>> queue = reader->Queue(ctx);
  if (!queue) return std::unexpected(queue.error());
  auto [q, release] = std::move(*queue);
  return std::make_unique<catfileObjectIterator>(ctx, std::move(reader), *q, std::move(release), std::move(input));
}

}  // namespace ostrel::gitpipe
