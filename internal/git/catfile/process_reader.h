// The object reader behind the interfaces of object_reader.h: one running
// `git cat-file --batch-command -Z --buffer` process and the request queue
// that speaks its protocol. Internal to the component: the process cache
// creates readers, lends them and closes them.
//
// Protocol (SP is a space, NUL the byte 0):
//
//   request          bytes written
//   RequestObject    "contents" SP revision NUL
//   RequestInfo      "info" SP revision NUL
//   Flush            "flush" NUL
//
// Nothing reaches the process before a flush (or until the 4096-byte
// buffer fills); the process answers nothing before a flush, then every
// request since the previous one, in order: a header line (object_info.h)
// ended by NUL, and for a found object of a contents request exactly size
// content bytes and one terminator byte.
//
// State: `outstandingRequests` counts requests whose reply header was not
// taken yet, `isReadingObject` is set from taking an object's header until
// its terminator is consumed, `closed` once the reader was closed. A
// reader is dirty while a queue is lent or either of the first two is set.
//
// Thread safety: as object_reader.h says; the counters are atomic, so a
// close or a state check from another thread is safe at any time.
#ifndef OSTREL_INTERNAL_GIT_CATFILE_PROCESS_READER_H_
#define OSTREL_INTERNAL_GIT_CATFILE_PROCESS_READER_H_

#include <prometheus/counter.h>
#include <prometheus/family.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "corvik/trace/span.h"
#include "internal/base/bufio.h"
#include "internal/command/command.h"
#include "internal/git/catfile/object_reader.h"
#include "internal/git/gitcmd/factory.h"

namespace ostrel::catfile {

using CounterVec = ::prometheus::Family<::prometheus::Counter>;

struct cacheableAccess {
  static void close(cacheable& c) { c.close(); }
  static bool isClosed(const cacheable& c) { return c.isClosed(); }
  static bool isDirty(const cacheable& c) { return c.isDirty(); }
};

// The tracing of one lending: a span, and the number of replies taken per
// object type ("info" for headers), added to the span and the lookup
// counter when the lending ends.
class trace {
 public:
  trace(std::shared_ptr<::ostrel::trace::Span> span, std::shared_ptr<CounterVec> counter);
  void recordRequest(const std::string& requestType);
  void finish();

 private:
  std::shared_ptr<::ostrel::trace::Span> span_;
  std::shared_ptr<CounterVec> counter_;
  std::mutex requestsLock_;
  std::map<std::string, int64_t> requests_;
};

struct queueCounters {
  std::atomic<int64_t> outstandingRequests{0};
  std::atomic<int32_t> closed{0};
  std::atomic<int32_t> isReadingObject{0};
};

class requestQueue final : public Queue {
 public:
  // Replies come from processOutput, requests go to processInput, a pipe
  // that holds requestWindow bytes.
  requestQueue(git::ObjectHash hash, Reader& processOutput, Writer& processInput, size_t requestWindow)
      : objectHash_(std::move(hash)),
        stdout_(processOutput, kOutputBuffer),
        stdin_(processInput),
        requestWindow_(requestWindow) {}

  Error Flush(const Context& ctx) override;
  Result<ObjectInfo> ReadInfo(const Context& ctx) override;
  Result<catfile::Object> ReadObject(const Context& ctx) override;
  Error RequestInfo(const Context& ctx, const git::Revision& revision) override;
  Error RequestObject(const Context& ctx, const git::Revision& revision) override;
  size_t RequestWindow() const override { return requestWindow_; }

  void close() { counters_.closed.store(1); }
  bool isClosed() const { return counters_.closed.load() == 1; }
  bool isDirty() const { return counters_.isReadingObject.load() != 0 || counters_.outstandingRequests.load() != 0; }

  const queueCounters& counters() const { return counters_; }
  // The tracing of the lending that begins; replaced at each lending.
  void setTrace(std::shared_ptr<catfile::trace> t) { trace_ = std::move(t); }
  const std::shared_ptr<catfile::trace>& currentTrace() const { return trace_; }

 private:
  friend class catfile::Object;
  // Answers stream through it: objects of a few hundred bytes take one
  // read of the pipe for many of them.
  static constexpr size_t kOutputBuffer = 64 * 1024;
  Error request(const Context& ctx, std::string_view word, const git::Revision& revision);
  Result<ObjectInfo> takeReplyHeader();
  // Content of the object being read, then its terminator.
  Result<size_t> readContent(catfile::Object& object, std::span<char> buf);

  queueCounters counters_;
  const git::ObjectHash objectHash_;
  BufferedReader stdout_;
  BufferedWriter stdin_;
  const size_t requestWindow_;
  std::shared_ptr<catfile::trace> trace_;
};

struct objectReaderConfig {
  bool disableMailmap = false;
};
using ObjectReaderOption = std::function<void(objectReaderConfig&)>;

// Never starts the process with "--use-mailmap", whatever the feature flag
// says, so that objects come back as they are stored.
ObjectReaderOption WithoutMailmap();

class objectReader final : public ObjectContentReader, public ObjectInfoReader {
 public:
  Result<catfile::Object> Object(const Context& ctx, const git::Revision& revision) override;
  Result<ObjectInfo> Info(const Context& ctx, const git::Revision& revision) override;
  Result<std::pair<catfile::Queue*, ReleaseFunc>> Queue(const Context& ctx) override;

  // The running process; for tests and logs.
  const command::Command& process() const { return *cmd_; }

 private:
  friend Result<std::shared_ptr<objectReader>> newObjectReader(const Context& ctx, gitcmd::RepositoryExecutor& repo,
                                                               std::shared_ptr<CounterVec> counter,
                                                               std::vector<ObjectReaderOption> opts);
  objectReader(std::shared_ptr<command::Command> cmd, std::shared_ptr<CounterVec> counter, git::ObjectHash hash,
               size_t requestWindow)
      : cmd_(std::move(cmd)), counter_(std::move(counter)), q_(std::move(hash), *cmd_, *cmd_, requestWindow) {}

  Result<std::pair<requestQueue*, ReleaseFunc>> queue(const Context& ctx, std::string_view spanName);

  void close() override;
  bool isClosed() const override { return q_.isClosed(); }
  bool isDirty() const override { return queueInUse_.load() != 0 || q_.isDirty(); }

  std::shared_ptr<command::Command> cmd_;
  std::shared_ptr<CounterVec> counter_;
  requestQueue q_;
  std::atomic<int32_t> queueInUse_{0};
  std::once_flag closeOnce_;
};

// Starts `cat-file` in repo with ctx, which the process lives as long as:
// ending ctx ends the process. counter (may be null) counts the replies of
// every lending by type. Errors of starting are returned unchanged; when
// the repository's hash cannot be read, "detecting object hash: %w" (the
// started process ends with ctx).
Result<std::shared_ptr<objectReader>> newObjectReader(const Context& ctx, gitcmd::RepositoryExecutor& repo,
                                                      std::shared_ptr<CounterVec> counter,
                                                      std::vector<ObjectReaderOption> opts = {});

}  // namespace ostrel::catfile

#endif  // OSTREL_INTERNAL_GIT_CATFILE_PROCESS_READER_H_
