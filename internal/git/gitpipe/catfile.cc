#include "internal/git/gitpipe/catfile.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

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

// The request side of CatfileInfo and CatfileObject: pulls the input and
// writes one request per input object, in batches of at most
// kCatfileBatchBytes (the flush after them included), which the queue
// writes to the pipe in one go at the flush. It refills as the consumer
// takes answers, so that Git works on the next batches while the consumer
// handles the answers of this one, and it keeps the batches not answered
// to their end within the queue's request window, counted in pages: a
// write of at most a page takes at most one page of a pipe, and Git reads a
// batch before it answers its last request, so the batches that may still
// be in the pipe never fill it and writing never blocks on a process that
// is itself blocked writing answers we have not read yet. A request longer
// than a batch is written alone, and only when nothing is outstanding,
// when Git is reading.
class requestWindow {
 public:
  // A request whose answer is to be read next, or a failure of the request
  // side, which comes after the answers of every earlier request.
  struct request {
    git::ObjectID objectID;
    std::string objectName;
    std::string trailers;
    Error err;
    // The bytes written for it, and whether a flush followed it.
    size_t bytes = 0;
    bool endsBatch = false;
  };

  enum class kind { info, object };

  requestWindow(catfile::Queue& queue, std::shared_ptr<ObjectIterator> input, kind k)
      : queue_(queue),
        input_(std::move(input)),
        trailers_(k == kind::object ? dynamic_cast<const trailerCarrier*>(input_.get()) : nullptr),
        kind_(k),
        maxBatches_(std::max<size_t>(1, queue.RequestWindow() / kCatfileBatchBytes)) {}

  // The next request; its answer must be taken before next is called again.
  std::optional<request> next(const Context& ctx) {
    // The answer of the request handed out last has been taken.
    if (std::exchange(takenEndsBatch_, false)) --batches_;
    // With nothing pending, no batch is outstanding either, and fill always
    // writes a request or ends.
    while (!done_ && (pending_.empty() || batches_ < maxBatches_)) {
      if (!fill(ctx)) break;
    }
    if (pending_.empty()) return std::nullopt;
    request r = std::move(pending_.front());
    pending_.pop_front();
    takenEndsBatch_ = r.endsBatch;
    return r;
  }

 private:
  static constexpr size_t kFlushBytes = 6;  // "flush" NUL

  size_t requestBytes(const git::ObjectID& oid) const {
    return (kind_ == kind::info ? 5 : 9) + oid.String().size() + 1;  // "info "/"contents " revision NUL
  }

  // Writes one batch and flushes it; stops before a request that would
  // make it longer than kCatfileBatchBytes (it is kept for the next batch),
  // and at the end of the input. False when nothing was written: the
  // request held is longer than a batch and batches are outstanding.
  bool fill(const Context& ctx) {
    size_t unflushed = 0;
    size_t batch = 0;
    // Requests without a flush get no answer: they are dropped, and the
    // reader stays dirty, so the cache closes it.
    auto fail = [&](Error err) {
      pending_.resize(pending_.size() - unflushed);
      pending_.push_back(request{.err = std::move(err)});
      done_ = true;
    };
    auto flush = [&]() {
      if (Error flushErr = queue_.Flush(ctx)) {
        fail(flushErr);
        return false;
      }
      if (unflushed > 0) {
        pending_.back().endsBatch = true;
        ++batches_;
      }
      return true;
    };

    for (;;) {
      if (!held_) {
        if (!input_->Next()) {
          if (!flush()) return true;
          if (Error inputErr = input_->Err()) pending_.push_back(request{.err = inputErr});
          done_ = true;
          return true;
        }
        git::ObjectID oid = input_->ObjectID();
        const size_t bytes = requestBytes(oid);
        held_ = request{.objectID = std::move(oid),
                        .objectName = input_->ObjectName(),
                        .trailers = trailers_ != nullptr ? trailers_->Trailers() : std::string(),
                        .bytes = bytes};
      }
      // Below the page, so that the queue's buffer of a page never fills
      // before the flush, which writes the batch at once.
      if (batch + held_->bytes + kFlushBytes >= kCatfileBatchBytes) {
        if (batch > 0) {
          flush();
          return true;
        }
        // Too long for any batch: alone, once Git has nothing left to answer.
        if (batches_ > 0) return false;
      }

      const git::Revision revision = held_->objectID.Revision();
      Error err = kind_ == kind::info ? queue_.RequestInfo(ctx, revision) : queue_.RequestObject(ctx, revision);
      if (err) {
        held_.reset();
        // The requests written before it are answered first.
        if (unflushed > 0 && !queue_.Flush(ctx)) {
          pending_.back().endsBatch = true;
          ++batches_;
          unflushed = 0;
        }
        fail(err);
        return true;
      }
      batch += held_->bytes;
      pending_.push_back(std::move(*held_));
      held_.reset();
      ++unflushed;
    }
  }

  catfile::Queue& queue_;
  std::shared_ptr<ObjectIterator> input_;
  const trailerCarrier* trailers_;
  const kind kind_;
  const size_t maxBatches_;
  // Written and flushed, answers not handed out yet.
  std::deque<request> pending_;
  // Pulled from the input but not written: it did not fit the batch.
  std::optional<request> held_;
  // Batches written whose last answer was not taken yet.
  size_t batches_ = 0;
  // Whether the request handed out last, whose answer the consumer takes,
  // ended its batch.
  bool takenEndsBatch_ = false;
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

// Git's listing of every object, read on a thread of its own: Git lists the
// whole repository while the consumer works on the objects listed so far,
// instead of waiting whenever the pipe is full. That matters most at the
// end: a pack holds its commits first, so a listing of commits would
// otherwise wait for Git to go through every tree and blob after the
// consumer took the last commit. The thread keeps the complete lines that
// pass the light pass (all, or those of one type) and holds at most
// kReadAheadBytes of them (and one read) that the consumer has not taken;
// when they are not taken, it stops reading and Git waits.
//
// Thread safety: take belongs to the consumer's thread; the destructor
// stops the thread and joins it, which returns once Git's output ends or
// has been read up to the limit: the owner ends the process first.
class listingReadAhead {
 public:
  // About 20,000 lines of a SHA-1 repository: the consumer's work on them
  // covers the time Git takes for hundreds of thousands of objects it drops.
  static constexpr size_t kReadAheadBytes = 1 << 20;

  listingReadAhead(std::shared_ptr<command::Command> cmd, std::string onlyType)
      : cmd_(std::move(cmd)), onlyType_(std::move(onlyType)), thread_([this] { run(); }) {}

  ~listingReadAhead() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  listingReadAhead(const listingReadAhead&) = delete;
  listingReadAhead& operator=(const listingReadAhead&) = delete;

  // Replaces lines with the next lines listed, each ended by its newline.
  // False once the output has ended and every line was taken: err is then
  // the failure of the read (none at the end of the output); a last line
  // without its newline is not kept.
  bool take(std::string& lines, Error& err) {
    lines.clear();
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !lines_.empty() || ended_; });
    if (lines_.empty()) {
      err = readErr_;
      return false;
    }
    lines.swap(lines_);
    lock.unlock();
    cv_.notify_all();
    return true;
  }

 private:
  void run() {
    // Git writes a line of up to about 80 bytes per object; one read takes
    // what the pipe holds.
    std::string buf(64 * 1024, '\0');
    // The start of a line that the last read cut.
    std::string partial;
    std::string kept;
    Error err;
    for (;;) {
      Result<size_t> n = cmd_->Read(buf);
      if (!n) {
        if (!Is(n.error(), ErrEOF)) err = n.error();
        break;
      }
      if (*n == 0) continue;
      std::string_view data(buf.data(), *n);
      kept.clear();
      if (!partial.empty()) {
        const size_t newline = data.find('\n');
        if (newline == std::string_view::npos) {
          partial.append(data);
          continue;
        }
        partial.append(data.substr(0, newline + 1));
        data.remove_prefix(newline + 1);
        keep(partial, kept);
        partial.clear();
      }
      const size_t end = data.rfind('\n');
      if (end == std::string_view::npos) {
        partial.assign(data);
      } else {
        partial.assign(data.substr(end + 1));
        data = data.substr(0, end + 1);
        if (onlyType_.empty()) {
          kept.append(data);
        } else {
          while (!data.empty()) {
            const size_t newline = data.find('\n');
            keep(data.substr(0, newline + 1), kept);
            data.remove_prefix(newline + 1);
          }
        }
      }
      if (kept.empty()) continue;
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return lines_.size() < kReadAheadBytes || stopped_; });
      if (stopped_) return;
      const bool wasEmpty = lines_.empty();
      lines_.append(kept);
      lock.unlock();
      if (wasEmpty) cv_.notify_all();
    }
    {
      std::lock_guard lock(mu_);
      ended_ = true;
      readErr_ = std::move(err);
    }
    cv_.notify_all();
  }

  // Appends line (with its newline) to kept when it passes the light pass:
  // an object of another type is dropped by its type field alone.
  void keep(std::string_view line, std::string& kept) const {
    if (onlyType_.empty() || typeField(line.substr(0, line.size() - 1)) == onlyType_) kept.append(line);
  }

  // The second space-separated field, where the type is when Git prints
  // it; what cannot be one (no space) fails the parse later.
  static std::string_view typeField(std::string_view line) {
    const size_t space = line.find(' ');
    if (space == std::string_view::npos) return line;
    const std::string_view rest = line.substr(space + 1);
    return rest.substr(0, rest.find(' '));
  }

  const std::shared_ptr<command::Command> cmd_;
  const std::string onlyType_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Kept lines not taken yet.
  std::string lines_;
  bool ended_ = false;
  Error readErr_;
  bool stopped_ = false;
  // Last: it starts once the members it uses are there.
  std::thread thread_;
};

class allObjectsIterator final : public pullIterator<CatfileInfoIterator, CatfileInfoResult> {
 public:
  allObjectsIterator(const Context& ctx, gitcmd::RepositoryExecutor& repo, catfileInfoConfig cfg)
      : pullIterator(ctx), skip_(std::move(cfg.skipResult)) {
    startErr_ = start(repo, cfg.objectType, cfg.sizes);
  }

  ~allObjectsIterator() override {
    // A process still listing would keep the read-ahead's read waiting:
    // ended first, it ends its output, and it is reaped in the background,
    // as a stage's process is when its context ends. One that was waited
    // for is not touched.
    if (cancelProcess_) cancelProcess_();
    readAhead_.reset();
  }

 private:
  Error start(gitcmd::RepositoryExecutor& repo, const std::string& objectType, bool sizes) {
    ostrel::Result<git::ObjectHash> hash = repo.ObjectHash(ctx_);
    if (!hash) return Errorf("detecting object hash: %w", hash.error());
    hash_ = std::move(*hash);

    // Git filters by type from 2.50 on; before, the objects of other types
    // are dropped here.
    bool gitFilters = false;
    std::string onlyType;
    if (!objectType.empty()) {
      ostrel::Result<gitcmd::Version> version = gitcmd::RepoGitVersion(ctx_, repo);
      if (!version) return version.error();
      gitFilters = version->SupportsCatfileFilter();
      if (!gitFilters) {
        if (objectType != "blob" && objectType != "tree" && objectType != "commit" && objectType != "tag") {
          return Errorf("invalid object type %q", objectType);
        }
        onlyType = objectType;
      }
    }

    std::vector<gitcmd::Option> flags;
    if (featureflag::MailmapOptions.IsEnabled(ctx_)) flags.emplace_back(gitcmd::Flag{"--use-mailmap"});
    // Only what is used: a type Git filters on is known, and a size asked
    // for costs Git the inflation of a delta's header.
    if (sizes) {
      fields_ = fields::all;
      flags.emplace_back(gitcmd::Flag{"--batch-check"});
    } else if (gitFilters) {
      fields_ = fields::name;
      filteredType_ = objectType;
      flags.emplace_back(gitcmd::Flag{"--batch-check=%(objectname)"});
    } else {
      fields_ = fields::nameType;
      flags.emplace_back(gitcmd::Flag{"--batch-check=%(objectname) %(objecttype)"});
    }
    flags.emplace_back(gitcmd::Flag{"--batch-all-objects"});
    flags.emplace_back(gitcmd::Flag{"--buffer"});
    flags.emplace_back(gitcmd::Flag{"--unordered"});
    if (gitFilters) flags.emplace_back(gitcmd::Flag{"--filter=object:type=" + objectType});

    // The process has a context of its own, so that a consumer that stops
    // early can end it.
    auto [processCtx, cancel] = WithCancel(ctx_);
    cancelProcess_ = std::move(cancel);
    ostrel::Result<std::shared_ptr<command::Command>> cmd =
        repo.Exec(processCtx, gitcmd::Command{.Name = "cat-file", .Flags = std::move(flags)},
                  {gitcmd::WithStderr(*stderr_), gitcmd::WithSetupStdout(), withKeepAlive(stderr_)});
    if (!cmd) return Errorf("spawning cat-file failed: %w", cmd.error());
    cmd_ = std::move(*cmd);
    readAhead_ = std::make_unique<listingReadAhead>(cmd_, std::move(onlyType));
    return Error();
  }

  std::optional<CatfileInfoResult> produce() override {
    if (startErr_) return failure(startErr_);
    for (;;) {
      if (pos_ == lines_.size()) {
        pos_ = 0;
        Error readErr;
        if (!readAhead_->take(lines_, readErr)) {
          // A last line without its newline ends the stream as the end
          // does: Git's exit status tells whether it broke off.
          if (readErr) return failure(Errorf("parsing object info: %w", Errorf("read info line: %w", readErr)));
          if (Error waitErr = cmd_->Wait()) {
            return failure(Errorf("cat-file failed: %w, stderr: %q", waitErr, stderr_->str()));
          }
          return std::nullopt;
        }
      }
      // Every line the read-ahead hands out ends with its newline.
      const size_t newline = lines_.find('\n', pos_);
      const std::string_view line(lines_.data() + pos_, newline - pos_);
      pos_ = newline + 1;
      ostrel::Result<catfile::ObjectInfo> info = parse(line);
      if (!info) return failure(Errorf("parsing object info: %w", info.error()));
      if (skip_ && skip_(*info)) {
        if (ctx_.Done()) return std::nullopt;
        continue;
      }
      CatfileInfoResult result;
      result.ObjectInfo = std::move(*info);
      return result;
    }
  }

  ostrel::Result<catfile::ObjectInfo> parse(std::string_view line) const {
    switch (fields_) {
      case fields::all:
        return catfile::ParseObjectInfoLine(hash_, line);
      case fields::nameType: {
        const size_t space = line.find(' ');
        if (space == std::string_view::npos || line.find(' ', space + 1) != std::string_view::npos) {
          return std::unexpected(Errorf("invalid info line: %q", line));
        }
        const std::string_view oid = line.substr(0, space);
        if (Error err = hash_.ValidateHex(oid)) return std::unexpected(Errorf("parse object ID: %w", err));
        return catfile::ObjectInfo(git::ObjectID(std::string(oid)), std::string(line.substr(space + 1)), -1,
                                   hash_.Format);
      }
      case fields::name:
        if (Error err = hash_.ValidateHex(line)) return std::unexpected(Errorf("parse object ID: %w", err));
        // The type is the one Git filtered on.
        return catfile::ObjectInfo(git::ObjectID(std::string(line)), filteredType_, -1, hash_.Format);
    }
    return std::unexpected(NewError("unknown info fields"));
  }

  // The fields of Git's info lines: its default format, or the one named.
  enum class fields { all, name, nameType };

  std::function<bool(const catfile::ObjectInfo&)> skip_;
  // The type Git filters on, which its lines then leave out.
  std::string filteredType_;
  fields fields_ = fields::all;
  Error startErr_;
  git::ObjectHash hash_;
  std::shared_ptr<StringWriter> stderr_ = std::make_shared<StringWriter>();
  std::shared_ptr<command::Command> cmd_;
  CancelFunc cancelProcess_;
  std::unique_ptr<listingReadAhead> readAhead_;
  // Lines taken from the read-ahead, and where the next one starts.
  std::string lines_;
  size_t pos_ = 0;
};

}  // namespace

CatfileInfoOption WithSkipCatfileInfoResult(std::function<bool(const catfile::ObjectInfo&)> skip) {
  return [skip = std::move(skip)](catfileInfoConfig& cfg) { cfg.skipResult = skip; };
}

CatfileInfoOption WithoutCatfileObjectSizes() {
  return [](catfileInfoConfig& cfg) { cfg.sizes = false; };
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
