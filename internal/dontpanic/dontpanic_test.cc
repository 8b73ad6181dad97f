/*
 * Checks Try, Go and Forever through the log records they write. LogCapture is the writer behind
 * each logger: it parses lines as JSON under a mutex and wakes waiters, so the tests can read what
 * background threads logged. Tests with a loop hold it at a known point with latches, then call
 * Cancel, which joins the loop thread. After that the run counters and records are final and can
 * be compared with each other.
 */
#include "internal/dontpanic/dontpanic.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "internal/ostrel/config/sentry/sentry.h"
#include "internal/testhelper/http.h"

namespace ostrel::dontpanic {
namespace {

using nlohmann::json;

// Log records written from any thread, with a way to wait for them.
class LogCapture final : public Writer, public std::enable_shared_from_this<LogCapture> {
 public:
  // Runs on whichever thread logs. json::parse throws on a line that is not JSON, so the capture
  // works only behind a logger that uses the JSON format, as Logger() sets up.
  Error Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    records_.push_back(json::parse(line));
    cv_.notify_all();
    return Error();
  }

  // shared_from_this throws std::bad_weak_ptr unless a shared_ptr already owns the object, so
  // captures are created through New() and not on the stack.
  log::Logger Logger() {
    return log::Logger(std::make_shared<log::Backend>(shared_from_this(), log::Format::kJSON, log::Level::kDebug));
  }

  // The records once one has the message msg (waiting up to 10s for it).
  std::vector<json> WaitFor(const std::string& msg) {
    // On timeout the records are returned as they stand, so a missing message shows up as a failed
    // assertion in the caller instead of a hang. The lookup on a const record requires the key to
    // exist: every record must carry "msg".
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] {
      return std::any_of(records_.begin(), records_.end(), [&](const json& r) { return r["msg"] == msg; });
    });
    return records_;
  }

  // Hands out a copy made under the lock, so a test can walk it while other threads still append.
  std::vector<json> Records() {
    std::lock_guard lock(mu_);
    return records_;
  }

  static std::shared_ptr<LogCapture> New() { return std::make_shared<LogCapture>(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<json> records_;
};

size_t Count(const std::vector<json>& records, const std::string& msg) {
  return std::count_if(records.begin(), records.end(), [&](const json& r) { return r["msg"] == msg; });
}

TEST(TryTest, EveryCrashIsLogged) {
  auto log = LogCapture::New();
  // The thrown literals arrive as const char*, not as a std::exception, so the rows cover both
  // kinds of thrown value.
  const struct {
    const char* name;
    std::function<void()> fn;
    const char* recovered;  // nullptr: nothing logged
  } cases[] = {
      {"returns", [] {}, nullptr},
      {"throws a text", [] { throw "text crash"; }, "text crash"},
      {"throws an error without error tracking", [] { throw std::runtime_error("error crash"); }, "error crash"},
  };
  for (const auto& c : cases) {
    // The cases share one capture, so each is judged by how far the record count grows and by the
    // last record.
    const size_t before = log->Records().size();
    Try(log->Logger(), c.fn);
    const auto records = log->Records();
    if (c.recovered == nullptr) {
      EXPECT_EQ(records.size(), before) << c.name;
      continue;
    }
    // An ASSERT, because back() on an empty vector would be undefined.
    ASSERT_EQ(records.size(), before + 1) << c.name;
    EXPECT_EQ(records.back()["level"], "error");
    EXPECT_EQ(records.back()["msg"], "dontpanic: recovered value");
    EXPECT_EQ(records.back()["recovered"], c.recovered);
    EXPECT_FALSE(records.back().contains("sentry_id"));
  }
}

TEST(TryTest, ErrorsAcceptedByErrorTrackingNameTheEvent) {
  testhelper::RecordingHTTPServer service;
  auto tracker_log = LogCapture::New();
  // The tracker logs into a capture of its own, so that its messages cannot disturb the count of
  // two records expected in log.
  sentry::ConfigureSentry(tracker_log->Logger(), "1.0.0", "http://key@" + service.Address() + "/1", "");
  auto log = LogCapture::New();

  Try(log->Logger(), [] { throw std::out_of_range("index 7"); });
  Try(log->Logger(), [] { throw "text crash"; });

  const auto records = log->Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["msg"], "dontpanic: recovered value sent to Sentry");
  EXPECT_EQ(records[0]["recovered"], "index 7");
  const auto events = service.Wait(1);
  ASSERT_EQ(events.size(), 1u) << "a text is no error and is not reported";
  // The logged id must be the one in the request body the service received, which ties the log
  // record to the reported event.
  EXPECT_EQ(records[0]["sentry_id"], nlohmann::json::parse(events[0].body)["event_id"]);
  EXPECT_EQ(records[1]["msg"], "dontpanic: recovered value");
}

TEST(GoTest, CrashEndsOnlyItsThread) {
  auto log = LogCapture::New();
  Go(log->Logger(), [] { throw "crash in a thread"; });
  // The thread is detached and cannot be joined, so waiting for its record is the only way to know
  // that the crash was handled.
  const auto records = log->WaitFor("dontpanic: recovered value");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["recovered"], "crash in a thread");
}

TEST(ForeverTest, RestartsAfterAPauseWhetherItCrashedOrReturned) {
  for (const bool crashes : {true, false}) {
    SCOPED_TRACE(crashes ? "crashes" : "returns");
    auto log = LogCapture::New();
    std::atomic<int> runs = 0;
    std::latch third_run(1);
    // Declared after runs and third_run, which the function captures by reference: on any exit the
    // destructor stops the loop before they are destroyed.
    auto forever = NewForever(log->Logger(), 5 * kMillisecond);
    forever->Go([&] {
      // The comparison holds for one run only; counting a latch below zero is undefined, and the
      // loop may run again before Cancel.
      if (++runs == 3) third_run.count_down();
      if (crashes) throw std::runtime_error("crash");
    });
    third_run.wait();
    forever->Cancel();

    const auto records = log->Records();
    const size_t pauses = Count(records, "dontpanic: backing off before retrying");
    // Cancel may land during a pause, so three runs can come with two or three pauses; fewer than
    // two would mean a rerun without one.
    EXPECT_GE(pauses + 1, static_cast<size_t>(runs.load())) << "every rerun follows a pause";
    EXPECT_EQ(Count(records, "dontpanic: recovered value"), crashes ? static_cast<size_t>(runs.load()) : 0u);
    for (const json& r : records) {
      if (r["msg"] == "dontpanic: backing off before retrying") {
        EXPECT_EQ(r["backoff"], "5ms");
      }
    }
  }
}

TEST(ForeverTest, CancelWaitsForTheRunningFunction) {
  auto log = LogCapture::New();
  std::latch running(1), release(1);
  std::atomic<int> runs = 0;
  Forever forever(log->Logger(), 10 * kSecond);
  forever.Go([&] {
    ++runs;
    running.count_down();
    release.wait();
  });
  // Without this wait, Cancel could be called before the function has started, and there would be
  // nothing for it to wait for.
  running.wait();

  std::atomic<bool> cancelled = false;
  std::thread canceller([&] {
    forever.Cancel();
    cancelled = true;
  });
  // Gives a faulty Cancel time to return early. A slow canceller thread leaves the flag false, so
  // the delay cannot cause a false failure.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(cancelled) << "Cancel returned while the function ran";
  release.count_down();
  canceller.join();
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(runs, 1) << "the stop ends the pause, not another run";
  forever.Cancel();  // again: returns at once

  Forever never_started(log->Logger(), kSecond);
  never_started.Cancel();
}

TEST(ForeverTest, NoPauseRerunsAtOnce) {
  auto log = LogCapture::New();
  std::atomic<int> runs = 0;
  std::latch many(1);
  Forever forever(log->Logger(), Duration(0));
  forever.Go([&] {
    // The loop goes on past 50 until Cancel, so the test is for equality, which counts the latch
    // down once.
    if (++runs == 50) many.count_down();
  });
  many.wait();
  forever.Cancel();
  EXPECT_EQ(Count(log->Records(), "dontpanic: backing off before retrying"), 0u);
}

}  // namespace
}  // namespace ostrel::dontpanic
