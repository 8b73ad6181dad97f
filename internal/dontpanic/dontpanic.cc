#include "internal/dontpanic/dontpanic.h"

#include <exception>
#include <stdexcept>

#include "internal/base/value.h"
#include "internal/grpc/middleware/panichandler/panichandler.h"
#include "internal/ostrel/config/sentry/sentry.h"

namespace ostrel::dontpanic {

namespace {

// Every crash leaves a log record; one that error tracking accepted also
// names the event there.
void Report(const log::Logger& logger, std::exception_ptr crash) {
  const Error err = panichandler::PanicError(crash);
  const Value recovered = err ? Value(err) : Value(panichandler::PanicText(crash));
  if (err) {
    if (auto id = sentry::CaptureException(err)) {
      logger.WithFields({{"sentry_id", *id}, {"recovered", recovered}})
          .Error("dontpanic: recovered value sent to Sentry");
      return;
    }
  }
  logger.WithField("recovered", recovered).Error("dontpanic: recovered value");
}

void CatchAndReport(const log::Logger& logger, const std::function<void()>& fn) {
  try {
    fn();
  } catch (...) {
    Report(logger, std::current_exception());
  }
}

}  // namespace

void Try(const log::Logger& logger, const std::function<void()>& fn) { CatchAndReport(logger, fn); }

void Go(const log::Logger& logger, std::function<void()> fn) {
  std::thread([logger, fn = std::move(fn)] { CatchAndReport(logger, fn); }).detach();
}

Forever::Forever(log::Logger logger, Duration backoff) : logger_(std::move(logger)), backoff_(backoff) {
  std::tie(stop_, request_stop_) = WithCancel(Context());
}

Forever::~Forever() { Cancel(); }

void Forever::Go(std::function<void()> fn) {
  if (loop_.joinable()) throw std::logic_error("dontpanic: Forever started twice");
  loop_ = std::thread([this, fn = std::move(fn)] { Loop(fn); });
}

void Forever::Cancel() {
  std::call_once(cancel_once_, [this] {
    request_stop_();
    if (loop_.joinable()) loop_.join();
  });
}

void Forever::Loop(const std::function<void()>& fn) {
  while (!stop_.Done()) {
    CatchAndReport(logger_, fn);
    // A function that returned is restarted after the same pause as one
    // that crashed: one that keeps returning at once must not spin.
    if (backoff_ <= Duration(0) || stop_.Done()) continue;
    logger_.WithField("backoff", backoff_.String()).Info("dontpanic: backing off before retrying");
    stop_.WaitFor(backoff_);
  }
}

std::unique_ptr<Forever> NewForever(const log::Logger& logger, Duration backoff) {
  return std::make_unique<Forever>(logger, backoff);
}

}  // namespace ostrel::dontpanic
