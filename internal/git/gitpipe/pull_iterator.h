// The iterator every stage of this component is built on (internal).
//
// A stage implements produce(): the next result, a result carrying an
// error, or nothing at the end of the stream. pullIterator turns that into
// the iterator contract of pipeline.h:
//
//   - a held result with an error ends the stream for good;
//   - once the context has ended, Next returns false and the held result
//     becomes the context's error, also when a result was ready, and a
//     failure the stage met after the end (its Git process killed with the
//     context) is never reported as its own;
//   - at the end of the stream the held result stays as it was;
//   - finish() runs exactly once when the stream ends in any of these ways,
//     so that a stage gives back what it borrowed at once. A stage that is
//     destroyed earlier releases it in its destructor.
#ifndef OSTREL_INTERNAL_GIT_GITPIPE_PULL_ITERATOR_H_
#define OSTREL_INTERNAL_GIT_GITPIPE_PULL_ITERATOR_H_

#include <optional>
#include <string>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/scanner.h"
#include "internal/command/command.h"
#include "internal/git/gitcmd/options.h"
#include "internal/git/gitpipe/pipeline.h"

namespace ostrel::gitpipe {

inline git::ObjectID objectIDOf(const RevisionResult& r) { return r.OID; }
inline git::ObjectID objectIDOf(const CatfileInfoResult& r) { return r.ObjectInfo.Oid; }
inline git::ObjectID objectIDOf(const CatfileObjectResult& r) { return r.Object ? r.Object->ObjectID() : git::ObjectID(); }

template <typename Iface, typename R>
class pullIterator : public Iface {
 public:
  Error Err() const final { return result_.err; }

  bool Next() final {
    if (result_.err) return false;
    if (ctx_.Done()) return end(ctx_.Err());
    if (ended_) return false;
    std::optional<R> next = produce();
    if (ctx_.Done()) return end(ctx_.Err());
    if (!next) {
      ended_ = true;
      finish();
      return false;
    }
    result_ = std::move(*next);
    if (result_.err) {
      ended_ = true;
      finish();
      return false;
    }
    return true;
  }

  git::ObjectID ObjectID() const final { return objectIDOf(result_); }
  const std::string& ObjectName() const final { return result_.ObjectName; }
  const R& Result() const final { return result_; }

 protected:
  explicit pullIterator(Context ctx) : ctx_(std::move(ctx)) {}

  // The next result, a result with an error, or nullopt at the end.
  virtual std::optional<R> produce() = 0;
  // Gives back what the stage holds; runs once, when the stream ends.
  virtual void finish() {}

  static R failure(Error err) {
    R r;
    r.err = std::move(err);
    return r;
  }

  const Context ctx_;

 private:
  bool end(Error err) {
    result_ = failure(std::move(err));
    if (!ended_) {
      ended_ = true;
      finish();
    }
    return false;
  }

  R result_;
  bool ended_ = false;
};

// A listing stage that reads its Git process's output line by line: at
// most 65,535 bytes before a line feed (a longer line fails the scan with
// ErrTooLong), a carriage return before the line feed dropped, a last line
// without one kept.
class revisionStage : public pullIterator<RevisionIterator, RevisionResult>, public trailerCarrier {
 public:
  const std::string& Trailers() const override { return Result().Trailers; }

 protected:
  explicit revisionStage(const Context& ctx) : pullIterator(ctx) {}

  void startReading(std::shared_ptr<command::Command> cmd) {
    cmd_ = std::move(cmd);
    lines_ = std::make_unique<Scanner>(*cmd_, ScanLines, 4096, kMaxLineBuffer);
  }

  static constexpr size_t kMaxLineBuffer = 64 * 1024;

  std::shared_ptr<command::Command> cmd_;
  // Tokens point into its buffer until the next Scan: copy before keeping.
  std::unique_ptr<Scanner> lines_;
};

// A command option that keeps value alive as long as the process's
// Command: streams handed to the process must outlive its wait step, which
// may run after the stage has gone (the process layer reaps a process whose
// context ended).
inline gitcmd::CmdOpt withKeepAlive(std::shared_ptr<const void> value) {
  return gitcmd::WithFinalizer([value = std::move(value)](const Context&, command::Command&) {});
}

}  // namespace ostrel::gitpipe

#endif  // OSTREL_INTERNAL_GIT_GITPIPE_PULL_ITERATOR_H_
