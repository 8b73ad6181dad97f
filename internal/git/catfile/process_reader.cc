/*
 * Talks to a long-running `git cat-file --batch-command` process: requests go into its input, and
 * replies come back from its output in the same order. A caller borrows the queue, writes
 * requests, flushes, reads the replies and gives the queue back. Two counters keep the stream in
 * step: one holds the requests still waiting for a reply, the other marks an object whose content
 * is not yet read to the end. An object reads straight from the shared output, so it must be
 * drained before the next can be read. Each loan has a trace that counts replies by type and
 * reports them on release.
 */
#include "internal/git/catfile/process_reader.h"

#include <fcntl.h>

#include <array>
#include <chrono>

#include "internal/base/format.h"
#include "internal/featureflag/featureflag.h"
#include "internal/git/gitcmd/options.h"
#include "internal/log/custom_fields.h"
#include "internal/structerr/structerr.h"
#include "internal/tracing/tracing.h"

namespace ostrel::catfile {
namespace {

// The kinds of queue calls the request's log fields count.
struct callKind {
  std::string count;
  std::string ms;
};
// These stay alive for the whole program because callStats keeps a reference to its kind, not a
// copy.
const callKind kRequestObject{"catfile.request_object_count", "catfile.request_object_ms"};
const callKind kRequestInfo{"catfile.request_info_count", "catfile.request_info_ms"};
const callKind kFlush{"catfile.flush_count", "catfile.flush_ms"};
const callKind kReadObject{"catfile.read_object_count", "catfile.read_object_ms"};
const callKind kReadInfo{"catfile.read_info_count", "catfile.read_info_ms"};

// Adds one call of its kind and its duration to the request's log fields
// when it goes, whether the call succeeded or not.
class callStats {
 public:
  callStats(const Context& ctx, const callKind& kind) : fields_(log::CustomFieldsFromContext(ctx)), kind_(kind) {
    // The clock is read only if there are fields to record into.
    if (fields_ != nullptr) start_ = Clock::now();
  }
  ~callStats() {
    if (fields_ == nullptr) return;
    // Whole milliseconds, rounded down: a call of 0.9 ms raises the count by 1 and the duration by
    // 0.
    const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count();
    fields_->RecordSum(kind_.count, 1);
    fields_->RecordSum(kind_.ms, ms);
    fields_->RecordSum("catfile.duration_ms", ms);
  }
  // A copy would record the same call a second time when destroyed.
  callStats(const callStats&) = delete;
  callStats& operator=(const callStats&) = delete;

 private:
  // Null when there is nothing to record into; not freed here.
  log::CustomFields* fields_;
  const callKind& kind_;
  TimePoint start_;
};

// The object types every trace starts with, at zero.
constexpr std::array<std::string_view, 5> kTracedTypes = {"blob", "commit", "tree", "tag", "info"};

}  // namespace

// ---------------------------------------------------------------------------
// trace

trace::trace(std::shared_ptr<::ostrel::trace::Span> span, std::shared_ptr<CounterVec> counter)
    : span_(std::move(span)), counter_(std::move(counter)) {
  for (std::string_view type : kTracedTypes) requests_.emplace(type, 0);
}

// The lock guards the map, since a type outside the seeded ones adds an entry.
void trace::recordRequest(const std::string& requestType) {
  std::lock_guard lock(requestsLock_);
  ++requests_[requestType];
}

// Reports the non-zero counts and ends the span. The counts are not reset, so a second call would
// add them to the counter again; release calls this once for each loan.
void trace::finish() {
  {
    std::lock_guard lock(requestsLock_);
    for (const auto& [type, count] : requests_) {
      if (count == 0) continue;
      span_->SetAttributes({{type, Value(count)}});
      // The counter is optional, the span is not.
      if (counter_) counter_->Add({{"type", type}}).Increment(static_cast<double>(count));
    }
  }
  span_->End();
}

// ---------------------------------------------------------------------------
// Object

Result<size_t> Object::Read(std::span<char> buf) { return q_->readContent(*this, buf); }

// Copies in pieces of at most 32 KiB until Read reports the end, which counts as success. An
// object of 70000 bytes needs at least three reads, plus the one that takes the terminator. If the
// writer fails, the total includes the bytes it did accept, and the rest of the object stays
// unread.
std::pair<int64_t, Error> Object::WriteTo(Writer& w) {
  char buf[32 * 1024];
  int64_t written = 0;
  for (;;) {
    Result<size_t> n = Read(buf);
    if (!n) return {written, Is(n.error(), ErrEOF) ? Error() : n.error()};
    if (Error err = w.Write(std::string_view(buf, *n))) {
      return {written + static_cast<int64_t>(BytesWritten(err)), err};
    }
    written += static_cast<int64_t>(*n);
  }
}

// ---------------------------------------------------------------------------
// requestQueue

Error requestQueue::request(const Context& ctx, std::string_view word, const git::Revision& revision) {
  const std::string& rev = revision.String();
  // Checked before anything else: a NUL would end the request early and a
  // newline has no place in a revision, so neither may reach the process.
  if (rev.find('\0') != std::string::npos) return structerr::NewInvalidArgument("revision must not contain NUL bytes");
  if (rev.find('\n') != std::string::npos) return structerr::NewInvalidArgument("revision must not contain newlines");
  if (isClosed()) return Errorf("cannot request revision: %w", ErrClosed);

  // Counted before the first byte is written and taken back when a write fails, so that a reader
  // does not find a reply the count has yet to learn of.
  counters_.outstandingRequests.fetch_add(1);
  Error err = stdin_.Write(word);
  if (!err) err = stdin_.Write(" ");
  if (!err) err = stdin_.Write(rev);
  if (err) {
    counters_.outstandingRequests.fetch_sub(1);
    return Errorf("writing object request: %w", err);
  }
  // Requests end in NUL because the process runs with -Z. The length is given explicitly, since a
  // view built from the literal alone would stop at the NUL and be empty.
  if (Error err = stdin_.Write(std::string_view("\0", 1))) {
    counters_.outstandingRequests.fetch_sub(1);
    return Errorf("terminating object request: %w", err);
  }
  return Error();
}

// The reply is a header followed by content, so it has to be taken with ReadObject.
Error requestQueue::RequestObject(const Context& ctx, const git::Revision& revision) {
  callStats stats(ctx, kRequestObject);
  return request(ctx, "contents", revision);
}

// The reply is a header alone, so it has to be taken with ReadInfo.
Error requestQueue::RequestInfo(const Context& ctx, const git::Revision& revision) {
  callStats stats(ctx, kRequestInfo);
  return request(ctx, "info", revision);
}

// Two buffers need emptying: the command makes the process write out the replies it holds back
// under --buffer, and the flush of stdin_ sends what is buffered on this side. Without both, a
// read could wait for a reply that does not come. The command has no reply of its own, so it is
// not counted as outstanding.
Error requestQueue::Flush(const Context& ctx) {
  callStats stats(ctx, kFlush);
  if (isClosed()) return Errorf("cannot flush: %w", ErrClosed);
  if (Error err = stdin_.Write("flush")) return Errorf("writing flush command: %w", err);
  if (Error err = stdin_.Write(std::string_view("\0", 1))) return Errorf("terminating flush command: %w", err);
  if (Error err = stdin_.Flush()) return Errorf("flushing: %w", err);
  return Error();
}

Result<ObjectInfo> requestQueue::takeReplyHeader() {
  if (isClosed()) return std::unexpected(Errorf("cannot read object info: %w", ErrClosed));
  const int64_t outstanding = counters_.outstandingRequests.load();
  if (outstanding == 0) return std::unexpected(NewError("no outstanding request"));
  // Detects a second reader between the load and the subtraction. If two readers both load 2, the
  // first brings the count to 1, which is the expected value, and goes on; the second brings it to
  // 0, below 1, and fails. A request added in between just raises the count and does no harm.
  if (counters_.outstandingRequests.fetch_sub(1) - 1 < outstanding - 1) {
    return std::unexpected(NewError("concurrent read on request queue"));
  }
  return ParseObjectInfo(objectHash_, stdout_, true);
}

Result<ObjectInfo> requestQueue::ReadInfo(const Context& ctx) {
  callStats stats(ctx, kReadInfo);
  Result<ObjectInfo> info = takeReplyHeader();
  if (info && trace_) trace_->recordRequest("info");
  return info;
}

Result<catfile::Object> requestQueue::ReadObject(const Context& ctx) {
  callStats stats(ctx, kReadObject);
  int32_t idle = 0;
  // Claims the stream for one object. The claim outlasts this call: readContent gives it up at the
  // end of the content, so even an empty object has to be read once.
  if (!counters_.isReadingObject.compare_exchange_strong(idle, 1)) {
    return std::unexpected(NewError("current object has not been fully read"));
  }
  Result<ObjectInfo> info = takeReplyHeader();
  if (!info) {
    // No content follows a not-found reply; after any other failure the
    // stream's position is unknown and the reader stays dirty.
    if (As<NotFoundError>(info.error()) != nullptr) counters_.isReadingObject.store(0);
    return std::unexpected(info.error());
  }
  // Recorded before the return below moves the info away. The returned object points back to this
  // queue, which must outlive it.
  if (trace_) trace_->recordRequest(info->Type);
  return catfile::Object(std::move(*info), this);
}

// Hands out content up to the announced size, then takes the terminator and reports the end. With
// 5 bytes left and a buffer of 3, calls may give 3, then 2, then the end. Content and end do not
// come from the same call, so a caller that stops after the last byte leaves the object
// unfinished.
Result<size_t> requestQueue::readContent(catfile::Object& object, std::span<char> buf) {
  if (isClosed()) return std::unexpected(ErrClosed);
  if (object.finished_) return std::unexpected(ErrEOF);
  if (object.remaining_ > 0) {
    if (buf.empty()) return 0;
    // The limit keeps the terminator and the next reply out of the caller's buffer.
    const size_t want = static_cast<size_t>(std::min<int64_t>(object.remaining_, static_cast<int64_t>(buf.size())));
    Result<size_t> n = stdout_.Read(buf.first(want));
    if (n) {
      object.remaining_ -= static_cast<int64_t>(*n);
      return n;
    }
    if (!Is(n.error(), ErrEOF)) return n;
    // The output ended early: what follows reports it as a missing terminator.
    object.remaining_ = 0;
  }
  Result<char> terminator = stdout_.ReadByte();
  if (!terminator) return std::unexpected(Errorf("discard newline: %w", terminator.error()));
  // From here on, reads of this object answer without touching the stream, which may already
  // belong to the next one. If the terminator could not be read, neither mark changes and the
  // reader stays dirty.
  object.finished_ = true;
  counters_.isReadingObject.store(0);
  return std::unexpected(ErrEOF);
}

// ---------------------------------------------------------------------------
// objectReader

ObjectReaderOption WithoutMailmap() {
  return [](objectReaderConfig& cfg) { cfg.disableMailmap = true; };
}

Result<std::shared_ptr<objectReader>> newObjectReader(const Context& ctx, gitcmd::RepositoryExecutor& repo,
                                                      std::shared_ptr<CounterVec> counter,
                                                      std::vector<ObjectReaderOption> opts) {
  objectReaderConfig cfg;
  for (const ObjectReaderOption& opt : opts) opt(cfg);

  std::vector<gitcmd::Option> flags;
  // Needs both the feature flag and the caller's consent.
  if (featureflag::MailmapOptions.IsEnabled(ctx) && !cfg.disableMailmap) flags.emplace_back(gitcmd::Flag{"--use-mailmap"});
  flags.emplace_back(gitcmd::Flag{"-Z"});
  flags.emplace_back(gitcmd::Flag{"--batch-command"});
  // Lets the process collect replies and write them together, which is why requests must be
  // followed by a flush.
  flags.emplace_back(gitcmd::Flag{"--buffer"});

  // A process that ran on a quarantine directory and outlived it fails this
  // way once the quarantine is gone; that is no news worth logging.
  auto quarantineGone = [](const command::Command& cmd, std::string_view stderrText) {
    if (!stderrText.starts_with("fatal: not a git repository")) return false;
    int objectDirectoryVariables = 0;
    for (const std::string& entry : cmd.Env()) {
      if (entry.starts_with("GIT_OBJECT_DIRECTORY") || entry.starts_with("GIT_ALTERNATE_OBJECT_DIRECTORIES")) {
        ++objectDirectoryVariables;
      }
    }
    // Both variables have to be set: with just one of them the error is treated like any other.
    return objectDirectoryVariables == 2;
  };

  Result<std::shared_ptr<command::Command>> cmd =
      repo.Exec(ctx, gitcmd::Command{.Name = "cat-file", .Flags = std::move(flags)},
                {gitcmd::WithSetupStdin(), gitcmd::WithSetupStdout(), gitcmd::WithCompletionErrorLogFilter(quarantineGone)});
  if (!cmd) return std::unexpected(cmd.error());

  // Reply headers carry object IDs, and parsing them depends on the repository's hash.
  Result<git::ObjectHash> hash = repo.ObjectHash(ctx);
  if (!hash) return std::unexpected(Errorf("detecting object hash: %w", hash.error()));

  // What the pipe to the process holds; one page, the least a pipe holds,
  // when it cannot be told.
  size_t requestWindow = 4096;
  if (auto* pipe = dynamic_cast<PipeWriter*>(&(*cmd)->Stdin()); pipe != nullptr && pipe->fd() >= 0) {
    // The query gives a negative number on failure, and then the default stays.
    if (const int capacity = ::fcntl(pipe->fd(), F_GETPIPE_SZ); capacity > 0) {
      requestWindow = static_cast<size_t>(capacity);
    }
  }
  return std::shared_ptr<objectReader>(
      new objectReader(std::move(*cmd), std::move(counter), std::move(*hash), requestWindow));
}

// Lends the single queue to one borrower at a time; a second call fails at once instead of
// waiting. The release function holds a plain pointer to this reader, so it must run while the
// reader exists, and exactly once, or the queue stays taken.
Result<std::pair<requestQueue*, ReleaseFunc>> objectReader::queue(const Context& ctx, std::string_view spanName) {
  int32_t idle = 0;
  if (!queueInUse_.compare_exchange_strong(idle, 1)) return std::unexpected(NewError("object queue already in use"));
  auto t = std::make_shared<catfile::trace>(tracing::StartSpanIfHasParent(ctx, spanName).first, counter_);
  q_.setTrace(t);
  return std::pair<requestQueue*, ReleaseFunc>(&q_, [this, t = std::move(t)] {
    // The trace is finished before the queue is freed, because the next borrower installs its own.
    t->finish();
    queueInUse_.store(0);
  });
}

Result<catfile::Object> objectReader::Object(const Context& ctx, const git::Revision& revision) {
  auto lent = queue(ctx, "catfile.Object");
  if (!lent) return std::unexpected(lent.error());
  auto [q, release] = std::move(*lent);
  // The steps run inside a lambda so that an early error still reaches the release below.
  Result<catfile::Object> object = [&]() -> Result<catfile::Object> {
    if (Error err = q->RequestObject(ctx, revision)) return std::unexpected(err);
    if (Error err = q->Flush(ctx)) return std::unexpected(err);
    return q->ReadObject(ctx);
  }();
  // The queue is given back before the caller reads the content, so the span covers the request
  // and the header, not the transfer. The object's claim on the stream remains until it is read to
  // the end.
  release();
  return object;
}

// Nothing remains on the stream after the header, so the reader is ready for its next request as
// soon as this returns.
Result<ObjectInfo> objectReader::Info(const Context& ctx, const git::Revision& revision) {
  auto lent = queue(ctx, "catfile.Info");
  if (!lent) return std::unexpected(lent.error());
  auto [q, release] = std::move(*lent);
  Result<ObjectInfo> info = [&]() -> Result<ObjectInfo> {
    if (Error err = q->RequestInfo(ctx, revision)) return std::unexpected(err);
    if (Error err = q->Flush(ctx)) return std::unexpected(err);
    return q->ReadInfo(ctx);
  }();
  release();
  return info;
}

// The caller must call the returned function when done with the queue.
Result<std::pair<catfile::Queue*, ReleaseFunc>> objectReader::Queue(const Context& ctx) {
  auto lent = queue(ctx, "catfile.Queue");
  if (!lent) return std::unexpected(lent.error());
  return std::pair<catfile::Queue*, ReleaseFunc>(lent->first, std::move(lent->second));
}

// May be called repeatedly and from several threads; later callers wait until the first has
// finished. The queue is closed first, so that further requests and reads fail with ErrClosed
// instead of using the streams of a process that is going away.
void objectReader::close() {
  std::call_once(closeOnce_, [this] {
    q_.close();
    // Closes the process's streams, so that it reads the end of its input
    // and exits, and reaps it; the spawner logs and accounts for it.
    (void)cmd_->Wait();
  });
}

}  // namespace ostrel::catfile
