/*
 * Lets a producer thread feed a pull-style revision iterator through a shared queue, and
 * classifies octal file modes. Failures travel in the queue as results whose err is set, so they
 * reach the consumer after everything sent before them.
 */
#include "internal/git/gitpipe/pipeline.h"

#include <cstdint>

namespace ostrel::gitpipe {
namespace {

// A revision iterator fed by another thread through a queue.
class channelIterator final : public RevisionIterator, public trailerCarrier {
 public:
  channelIterator(Context ctx, std::shared_ptr<Chan<RevisionResult>> results)
      : ctx_(std::move(ctx)), results_(std::move(results)) {}

  Error Err() const override { return result_.err; }

  bool Next() override {
    // A failure is final: err stays in result_, so later calls never touch the queue again.
    if (result_.err) return false;
    if (ctx_.Done()) return fail(ctx_.Err());
    ostrel::Result<std::optional<RevisionResult>> next = results_->Recv(ctx_);
    if (!next) return fail(next.error());
    // The queue has ended: result_ keeps the last result, whose err is empty, so Err reports a
    // clean end.
    if (!next->has_value()) return false;
    result_ = std::move(**next);
    return !result_.err;
  }

  git::ObjectID ObjectID() const override { return result_.OID; }
  const std::string& ObjectName() const override { return result_.ObjectName; }
  const RevisionResult& Result() const override { return result_; }
  const std::string& Trailers() const override { return result_.Trailers; }

 private:
  bool fail(Error err) {
    result_ = RevisionResult();
    result_.err = std::move(err);
    return false;
  }

  const Context ctx_;
  std::shared_ptr<Chan<RevisionResult>> results_;
  RevisionResult result_;
};

}  // namespace

bool RevisionResult::IsBlob() const {
  // strconv.ParseUint(Mode, 8, 32): octal digits only, no sign.
  if (Mode.empty()) return false;
  uint64_t mode = 0;
  for (char c : Mode) {
    if (c < '0' || c > '7') return false;
    mode = mode * 8 + static_cast<uint64_t>(c - '0');
    // Checking after each digit keeps the 64-bit product from wrapping; "40000000000" (2^32) is
    // refused here.
    if (mode > UINT32_MAX) return false;
  }
  // The top four of the low 16 bits hold the file type: "100644" is 0x81A4, giving 0x8000, a file;
  // symlinks ("120000", 0xA000) also count.
  switch (mode & 0xF000) {
    case 0x0000:  // nothing
    case 0x4000:  // a tree
    case 0xE000:  // a submodule
      return false;
    default:
      return true;
  }
}

std::unique_ptr<RevisionIterator> NewRevisionIterator(const Context& ctx,
                                                      std::shared_ptr<Chan<RevisionResult>> results) {
  return std::make_unique<channelIterator>(ctx, std::move(results));
}

bool sendRevisionResult(const Context& ctx, Chan<RevisionResult>& results, RevisionResult result) {
  if (ctx.Done()) return true;
  return static_cast<bool>(results.Send(ctx, std::move(result)));
}

}  // namespace ostrel::gitpipe
