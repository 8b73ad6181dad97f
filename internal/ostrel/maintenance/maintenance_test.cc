/*
 * Exercises the daily maintenance schedule, the random walk that optimises repositories, and the
 * shutdown of background workers. LocalZone fixes the time zone, and fakeTimers and manual tickers
 * stand in for real timers, so the scheduling tests need not wait for noon. The walk tests share a
 * fixture: SetUp builds the storages, a test adds repositories with repo, and run then carries out
 * the job and returns what was optimised. Many outcomes, such as a storage left unwalked, are
 * checked through captured log messages.
 */
#include "internal/ostrel/maintenance/maintenance.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <future>
#include <mutex>
#include <set>

#include "internal/ostrel/config/locator.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/log.h"
#include "shared.pb.h"

namespace ostrel::maintenance {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

// Local time in a zone with daylight saving time, for the length of a test.
class LocalZone {
 public:
  // The old value is copied before setenv, which may invalidate the pointer getenv returned. tzset
  // makes the C library take up the new zone.
  explicit LocalZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  // A TZ that was unset before is unset again rather than set to an empty value, so later tests
  // see the environment as it was.
  ~LocalZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

// Takes calendar values as written, such as 2026 and 6 for June; std::tm counts years from 1900
// and months from 0, so these become 126 and 5. The result depends on the process's zone, so a
// LocalZone must exist before the first call.
SystemTime local(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // A negative value lets mktime find out whether summer time applies on that date; 0 or 1 would
  // shift half of the dates here by an hour.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// The next run is strictly later than now: at exactly 12:00:00 it is tomorrow's noon. The two
// change-over cases rule out adding a fixed 24 hours, which from noon on 28 March would give 13:00
// summer time on the 29th.
TEST(NextRunTimeTest, SameWallClockTimeTodayOrTomorrow) {
  LocalZone zone("Europe/Berlin");
  const struct {
    const char* name;
    SystemTime now;
    SystemTime want;
  } cases[] = {
      {"a second before", local(2026, 6, 10, 11, 59, 59), local(2026, 6, 10, 12, 0, 0)},
      {"at the time", local(2026, 6, 10, 12, 0, 0), local(2026, 6, 11, 12, 0, 0)},
      {"a fraction after", local(2026, 6, 10, 12, 0, 0) + std::chrono::milliseconds(1), local(2026, 6, 11, 12, 0, 0)},
      {"into summer time", local(2026, 3, 28, 13, 0, 0), local(2026, 3, 29, 12, 0, 0)},
      {"into winter time", local(2026, 10, 24, 13, 0, 0), local(2026, 10, 25, 12, 0, 0)},
  };
  for (const auto& c : cases) EXPECT_EQ(NextRunTime(c.now, 12, 0), c.want) << c.name;
  // The days around the changes are 23 and 25 hours long.
  EXPECT_EQ(NextRunTime(local(2026, 3, 28, 12, 0, 0), 12, 0) - local(2026, 3, 28, 12, 0, 0), hours(23));
  EXPECT_EQ(NextRunTime(local(2026, 10, 24, 12, 0, 0), 12, 0) - local(2026, 10, 24, 12, 0, 0), hours(25));
}

// Records timers and hands out manual tickers the test fires.
struct fakeTimers {
  // Guards asked and tickers, which the worker's thread fills while the test's thread reads them.
  std::mutex mu;
  std::vector<Duration> asked;
  // The matching unique_ptr goes to whoever asked for the timer, so a pointer here is valid only
  // while that caller keeps its ticker.
  std::vector<helper::ManualTicker*> tickers;
  std::condition_variable cv;

  // The returned function refers to this object, which must therefore outlive the worker using it.
  std::function<std::unique_ptr<helper::Ticker>(Duration)> timer() {
    return [this](Duration d) {
      auto t = std::make_unique<helper::ManualTicker>();
      std::lock_guard lock(mu);
      asked.push_back(d);
      tickers.push_back(t.get());
      cv.notify_all();
      return t;
    };
  }
  // Waits for the n-th timer (from 1) and fires it.
  void fire(size_t n) {
    std::unique_lock lock(mu);
    // The predicate looks at the count, not at the notification, so a timer created before this
    // wait is found too.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return tickers.size() >= n; }));
    tickers[n - 1]->Tick();
  }
};

TEST(StartDailyTest, RunsTheJobAtTheScheduledTimeUntilCancelled) {
  LocalZone zone("Europe/Berlin");
  auto logs = testhelper::LogCapture::New();
  fakeTimers timers;
  // The clock stands still one second before noon, which is why the first timer asked for must be
  // exactly one second.
  DailyWorker worker{[] { return local(2026, 6, 10, 11, 59, 59); }, timers.timer()};
  config::DailyJob schedule;
  schedule.start_hour = 12;
  schedule.duration = 10 * kMinute;
  schedule.storages = std::vector<std::string>{"default"};
  auto [ctx, cancel] = WithCancel(Context());
  std::promise<std::vector<std::string>> ran;
  auto done = std::async(std::launch::async, [&] {
    return worker.StartDaily(ctx, logs->Logger(), schedule,
                             [&](const Context& job_ctx, const log::Logger&, const std::vector<std::string>& s) {
                               // The context passed in has no deadline, so one found here was set
                               // by StartDaily for the job.
                               EXPECT_TRUE(job_ctx.Deadline().has_value());
                               // A promise takes a value once; the job runs once because the test
                               // fires only the first timer.
                               ran.set_value(s);
                               return Error();
                             });
  });
  timers.fire(1);
  EXPECT_EQ(ran.get_future().get(), std::vector<std::string>{"default"});
  logs->WaitFor("maintenance: daily completed");
  {
    std::unique_lock lock(timers.mu);
    // A second timer shows that the worker schedules again after a finished job. Cancelling before
    // this point could end it with only one "daily scheduled" message, and the count of two below
    // would fail.
    ASSERT_TRUE(timers.cv.wait_for(lock, std::chrono::seconds(30), [&] { return timers.asked.size() >= 2; }));
    EXPECT_EQ(timers.asked[0], Duration(kSecond));
  }
  cancel();
  EXPECT_EQ(done.get(), ErrCanceled);
  EXPECT_EQ(logs->WithMessage("maintenance: daily scheduled").size(), 2u);
}

// A storage of real-looking repositories for the walk.
class WalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const std::string& name : {"a", "b"}) {
      config::Storage s{name, dir_.Mkdir(name)};
      cfg_.storage.push_back(s);
    }
    // Same path under a third name: walked once.
    cfg_.storage.push_back({"a-again", cfg_.storage[0].path});
    // Built last, so that the locator is given the configuration with all three storages.
    locator_ = config::NewLocator(cfg_);
  }
  // Creates the objects and refs directories and the HEAD file, by which a directory is recognised
  // as a Git repository.
  void repo(const std::string& storage, const std::string& rel) {
    dir_.Mkdir(storage + "/" + rel + "/objects");
    dir_.Mkdir(storage + "/" + rel + "/refs");
    dir_.Write(storage + "/" + rel + "/HEAD", "ref: refs/heads/main\n");
  }
  // Runs the job over all storages; the repositories optimised, by
  // storage and path, in order.
  std::vector<std::string> run(const Context& ctx, std::function<Error(const storages::Repository&)> fail = nullptr) {
    auto ticker = std::make_shared<helper::ManualTicker>();
    std::vector<std::string> seen;
    auto optimizer = std::make_shared<OptimizerFunc>(
        [&](const Context&, const log::Logger&, const storages::Repository& r) -> Error {
          // Recorded before fail is asked, so repositories whose optimisation fails appear in the
          // result as well.
          seen.push_back(r.GetStorageName() + ":" + r.GetRelativePath());
          return fail ? fail(r) : Error();
        });
    // The fixed seed makes the random choices repeatable; the tests still compare only sets and
    // counts, not the order.
    auto job = OptimizeReposRandomly(cfg_, locator_, optimizer, ticker, std::make_shared<std::mt19937_64>(42));
    // The ticker answers each re-arming: every repository waits for one tick.
    std::atomic<bool> stop{false};
    // Sends tick n only after the n-th re-arming, so ticks cannot run ahead of the job. Both loops
    // look at stop, because after the last repository no further re-arming comes and the thread
    // would otherwise wait for ever.
    std::thread ticking([&] {
      for (int n = 1; !stop; n++) {
        while (!stop && ticker->Resets() < n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (!stop) ticker->Tick();
      }
    });
    Error err = job(ctx, logs_->Logger(), {"a", "b", "a-again"});
    stop = true;
    // Joined before the checks below; destroying a std::thread that is still joinable ends the
    // process.
    ticking.join();
    // Applies to every test that calls run: neither failing repositories nor a context cancelled
    // beforehand may turn into an error of the job itself.
    EXPECT_FALSE(err);
    // Armed when the job starts and again before each repository: one tick
    // (a second in the server) between any two; stopped at the end.
    EXPECT_EQ(ticker->Resets(), static_cast<int>(seen.size()) + 1);
    // Three repositories give four re-arms but a single stop; a cancelled run gives one of each.
    EXPECT_EQ(ticker->Stops(), 1);
    return seen;
  }

  testhelper::TempDir dir_;
  config::Cfg cfg_;
  std::shared_ptr<const storages::Locator> locator_;
  std::shared_ptr<testhelper::LogCapture> logs_ = testhelper::LogCapture::New();
};

TEST_F(WalkTest, OptimisesEveryRepositoryOnceAndNothingElse) {
  repo("a", "one.git");
  repo("a", "group/two.git");
  repo("a", "one.git/nested.git");      // inside a repository: never
  repo("a", "+ostrel/tmp/new.git");  // being built, and admitted: never
  const std::function<void()> unadmit = locator_->AdmitStagingRepository("a", "+ostrel/tmp/new.git");
  ::ostrel::Repository staging;
  staging.set_storage_name("a");
  staging.set_relative_path("+ostrel/tmp/new.git");
  const storages::RepositoryMessage staging_repo(staging);
  // The locator accepts the staging repository at this moment, so its absence from the result must
  // come from the walk and not from a failed validation.
  ASSERT_FALSE(locator_->ValidateRepository(Context(), &staging_repo));
  repo("b", "three.git");
  // The link's target lies outside both storages, so finding four.git would mean that the walk
  // follows symbolic links.
  std::filesystem::create_directory_symlink(dir_.Mkdir("elsewhere"), cfg_.storage[1].path + "/link");
  repo("", "elsewhere/four.git");
  const std::vector<std::string> seen = run(Context());
  unadmit();
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()),
            (std::set<std::string>{"a:one.git", "a:group/two.git", "b:three.git"}));
  // The set above hides duplicates; the size shows that nothing was optimised twice.
  EXPECT_EQ(seen.size(), 3u);
  // Two messages for three configured storages, since "a-again" shares the path of "a".
  EXPECT_EQ(logs_->WithMessage("maintenance: optimizing repos in storage").size(), 2u);
  EXPECT_EQ(logs_->WithMessage("maintenance: repo optimization succeeded").size(), 3u);
  EXPECT_TRUE(logs_->WithMessage("maintenance: unable to completely walk storage").empty());
}

TEST_F(WalkTest, AFailingRepositoryDoesNotEndTheWalk) {
  repo("a", "one.git");
  repo("a", "two.git");
  repo("a", "three.git");
  const std::vector<std::string> seen =
      run(Context(), [](const storages::Repository&) { return NewError("repository not found"); });
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(logs_->WithMessage("maintenance: repo optimization failure").size(), 3u);
  EXPECT_TRUE(logs_->WithMessage("maintenance: unable to completely walk storage").empty());
}

TEST_F(WalkTest, TheWindowsEndLeavesEveryStorageUnwalked) {
  repo("a", "one.git");
  repo("b", "two.git");
  auto [ctx, cancel] = WithCancel(Context());
  // Cancelled before the job starts, so not even the first repository may be optimised.
  cancel();
  EXPECT_TRUE(run(ctx).empty());
  const auto unwalked = logs_->WithMessage("maintenance: unable to completely walk storage");
  // One message each for "a" and "b"; the second name for the path of "a" adds none.
  ASSERT_EQ(unwalked.size(), 2u);
  EXPECT_EQ(unwalked[0]["error"], "context canceled");
}

TEST(StartWorkersTest, ShutdownWaitsForAWorkerPastItsTimeOut) {
  auto logs = testhelper::LogCapture::New();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> returned{false};
  auto [shutdown, err] = StartWorkers(Context(), logs->Logger(), {[&](const Context& ctx, const log::Logger&) {
                                        // Blocks until shutdown cancels the worker's context; the
                                        // wait after it then keeps the worker alive until the test
                                        // lets go.
                                        ctx.Wait();
                                        released.wait();  // ignores the cancellation for a while
                                        returned = true;
                                        return ctx.Err();
                                      }});
  ASSERT_FALSE(err);
  // Runs on another thread because shutdown blocks until the worker returns, and the worker
  // returns only after release is set below.
  auto stopping = std::async(std::launch::async, shutdown);
  const auto timed_out = logs->WaitFor("maintenance worker shutdown", std::chrono::seconds(60));
  ASSERT_EQ(timed_out.size(), 1u);
  EXPECT_EQ(timed_out[0]["error"], "timed out after 5s");
  // The time-out has been logged by now, but shutdown must still be waiting: it reports a slow
  // worker and does not abandon it.
  EXPECT_EQ(stopping.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  release.set_value();
  stopping.get();
  // Set as the worker's last step before returning, so true here means that shutdown outlasted the
  // worker.
  EXPECT_TRUE(returned);
  // The cancellation itself is no failure to log.
  EXPECT_EQ(logs->WithMessage("maintenance worker shutdown").size(), 1u);
}

}  // namespace
}  // namespace ostrel::maintenance
