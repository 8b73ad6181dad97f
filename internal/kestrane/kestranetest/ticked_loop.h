// TickedLoop: one of the router's background loops (a `Run(ctx, ticker)`)
// on a task of its own, driven by its test pass by pass through a manual
// ticker instead of a timer.
//
//   kestranetest::TickedLoop loop(*reconciler);  // waits for the first arming
//   loop.Pass();                                 // one pass, to its end
//   EXPECT_FALSE(loop.Stop());                   // cancelled; Run's result
//
// A pass ends when the loop arms the ticker again, so a test reads what
// the pass did without sleeping. The loop is cancelled and joined when the
// object goes, if the test has not stopped it.
//
// Thread safety: the loop runs on its own task; the object is driven by
// its test's thread only.
#ifndef OSTREL_INTERNAL_KESTRANE_KESTRANETEST_TICKED_LOOP_H_
#define OSTREL_INTERNAL_KESTRANE_KESTRANETEST_TICKED_LOOP_H_

#include <gtest/gtest.h>

#include <concepts>
#include <functional>
#include <thread>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/helper/ticker.h"

namespace ostrel::kestrane::kestranetest {

class TickedLoop {
 public:
  using Body = std::function<Error(const Context&, helper::Ticker&)>;

  // Runs body under a child of parent and waits until it first arms the
  // ticker.
  TickedLoop(const Context& parent, Body body) {
    auto [ctx, cancel] = WithCancel(parent);
    cancel_ = cancel;
    task_ = std::jthread([this, ctx = ctx, body = std::move(body)] { result_ = body(ctx, ticker_); });
    EXPECT_TRUE(ticker_.WaitForResets(1));
  }
  // The loop of runner.Run(ctx, ticker); runner outlives the object.
  template <typename Runner>
    requires requires(Runner& r, const Context& ctx, helper::Ticker& t) {
      { r.Run(ctx, t) } -> std::convertible_to<Error>;
    }
  explicit TickedLoop(Runner& runner, const Context& parent = Context::Background())
      : TickedLoop(parent, [&runner](const Context& ctx, helper::Ticker& t) { return runner.Run(ctx, t); }) {}

  ~TickedLoop() {
    if (task_.joinable()) (void)Stop();
  }
  TickedLoop(const TickedLoop&) = delete;
  TickedLoop& operator=(const TickedLoop&) = delete;

  // One pass, waited for to its end.
  void Pass() {
    const int resets = ticker_.Resets();
    ticker_.Tick();
    ASSERT_TRUE(ticker_.WaitForResets(resets + 1));
  }
  // Cancels the loop, waits for it to return and gives its result.
  Error Stop() {
    cancel_();
    task_.join();
    return result_;
  }

  // For tests that end the loop another way than by Stop.
  helper::ManualTicker& ticker() { return ticker_; }
  std::jthread& task() { return task_; }
  const Error& result() const { return result_; }

 private:
  CancelFunc cancel_;
  helper::ManualTicker ticker_;
  Error result_;
  // Last: it ends first, while what the loop uses is still there.
  std::jthread task_;
};

}  // namespace ostrel::kestrane::kestranetest

#endif  // OSTREL_INTERNAL_KESTRANE_KESTRANETEST_TICKED_LOOP_H_
