// Notification listeners on a real server: connection refused, a stopped
// server started again, a killed backend, two channels on one connection,
// cancellation.
#include "internal/kestrane/datastore/listener.h"

#include <gtest/gtest.h>

#include <time.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "internal/kestrane/kestranetest/kestranetest.h"
#include "internal/testhelper/log.h"

namespace ostrel::kestrane::datastore {
namespace {

// Records the handler calls in order: "connected", "disconnected",
// "<channel>:<payload>".
class RecordingHandler final : public wxsql::ListenHandler {
 public:
  void Connected() override { Add("connected"); }
  void Disconnected(Error err) override {
    std::lock_guard lock(mu_);
    // The error is stored under the same lock as its event, so a test that has seen "disconnected"
    // also finds the error that came with it.
    last_error_ = err;
    events_.push_back("disconnected");
    cv_.notify_all();
  }
  void Notified(wxsql::Notification n) override { Add(n.Channel + ":" + n.Payload); }

  // Waits until n events have come; the events then.
  std::vector<std::string> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    // Gives up after 30 seconds and returns whatever has come, so a missing event shows up as a
    // failed comparison instead of a hang. The result can also hold more than n events.
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return events_.size() >= n; });
    return events_;
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  Error LastError() {
    std::lock_guard lock(mu_);
    return last_error_;
  }

 private:
  void Add(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  Error last_error_;
};

// Reads the counter through a collected snapshot. A state that was never counted has no entry in
// the family yet, so it gives 0 just as an untouched counter would.
double Count(::prometheus::Family<::prometheus::Counter>& family, const std::string& state) {
  for (const auto& mf : family.Collect()) {
    for (const auto& m : mf.metric) {
      for (const auto& l : m.label) {
        if (l.name == "state" && l.value == state) return m.counter.value;
      }
    }
  }
  return 0;
}

// The time of a log record in milliseconds since the epoch.
int64_t LogMillis(const nlohmann::json& record) {
  struct tm tm = {};
  int ms = 0;
  const std::string text = record["time"].get<std::string>();
  // The fraction is read as a whole number, which is milliseconds because the log writes three
  // digits: "05.042Z" gives 5 seconds and 42. Seven converted fields are required; fewer fail the
  // test and give 0.
  if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &ms) != 7) {
    ADD_FAILURE() << "log time " << text;
    return 0;
  }
  // struct tm counts years from 1900 and months from 0, so 2024-03 is stored as 124 and 2.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // timegm takes the fields as UTC, so the machine's time zone does not shift the result.
  return int64_t{timegm(&tm)} * 1000 + ms;
}

// Runs one ResilientListener on a background thread while the test body drives it through the
// ticker, the database and the cancel function. The raw ticker_ pointer is taken before ownership
// moves, so a test can still tick after Start. Its initializer reads manual_, so manual_ must stay
// declared before it.
class ListenerTest : public ::testing::Test {
 protected:
  ListenerTest()
      : logs_(testhelper::LogCapture::New()),
        counter_(NewReconnectCounter("test_reconnects_total", "test")),
        manual_(std::make_unique<helper::ManualTicker>()),
        ticker_(manual_.get()) {}
  // A failed ASSERT leaves the test body early with the thread still running, and destroying a
  // joinable std::thread ends the process. Stopping here also lets the listener finish before the
  // members it uses go away.
  ~ListenerTest() override {
    if (thread_.joinable()) (void)Stop();
  }

  // Runs a resilient listener on conf in a thread of its own, with ticker_
  // unless another ticker is given.
  void Start(config::DB conf, std::vector<std::string> channels, std::unique_ptr<helper::Ticker> ticker = nullptr) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    // With a ticker passed in, manual_ stays in the fixture and ticker_ has no effect on the
    // listener.
    if (ticker == nullptr) ticker = std::move(manual_);
    listener_ = std::make_unique<ResilientListener>(std::move(conf), std::move(ticker), logs_->Logger(), counter_);
    // result_ is written on the listener's thread and must be read only after the join in Stop.
    thread_ = std::thread([this, ctx, channels] { result_ = listener_->Listen(ctx, handler_, channels); });
  }
  Error Stop() {
    cancel_();
    // After the join the thread is no longer joinable, so the destructor does not stop it a second
    // time.
    thread_.join();
    return result_;
  }

  kestranetest::Database database_;
  std::shared_ptr<testhelper::LogCapture> logs_;
  std::shared_ptr<::prometheus::Family<::prometheus::Counter>> counter_;
  std::unique_ptr<helper::ManualTicker> manual_;
  helper::ManualTicker* ticker_;  // owned by listener_ once started
  RecordingHandler handler_;
  std::unique_ptr<ResilientListener> listener_;
  CancelFunc cancel_;
  std::thread thread_;
  Error result_;
};

TEST_F(ListenerTest, UnreachableServerIsRetriedOnEachTickWithoutHandlerCalls) {
  config::DB conf = database_.Config();
  // libpq takes a host that starts with a slash as a socket directory. The settings therefore
  // parse, and the failure comes from connecting, which is the kind that is retried.
  conf.host = "/nonexistent/socket/dir";
  Start(conf, {"repositories_updates"});
  // Listen logs the interruption before it resets the ticker, so once the second reset is seen
  // both log records exist and can be counted without a further wait.
  ASSERT_TRUE(ticker_->WaitForResets(1));
  ticker_->Tick();
  ASSERT_TRUE(ticker_->WaitForResets(2));
  auto interrupted = logs_->WithMessage("listening was interrupted");
  ASSERT_EQ(interrupted.size(), 2u);
  EXPECT_NE(interrupted[0]["error"].get<std::string>().find("connect: "), std::string::npos);
  EXPECT_EQ(interrupted[0]["channels"], nlohmann::json::array({"repositories_updates"}));
  EXPECT_TRUE(Is(Stop(), ErrCanceled));
  EXPECT_TRUE(handler_.Events().empty());
  EXPECT_EQ(Count(*counter_, "connected"), 0);
  // Stop ended the wait for a tick, which returns straight away: no third attempt and no third
  // record.
  EXPECT_EQ(logs_->WithMessage("listening was interrupted").size(), 2u);
}

// A stopped server: one attempt per interval, each logged, no handler
// call; once the server is back, the next attempt connects.
TEST_F(ListenerTest, StoppedServerIsRetriedEveryIntervalUntilItIsBack) {
  auto cluster = kestranetest::StartCluster();
  ASSERT_NE(cluster, nullptr);
  // An Error tests true when it holds a failure, so ASSERT_FALSE here means the call succeeded.
  ASSERT_FALSE(cluster->StopServer());
  Start(cluster->Config("postgres"), {"repositories_updates"}, helper::NewTimerTicker(5 * kSecond));
  auto interrupted = [&] { return logs_->WithMessage("listening was interrupted"); };
  // Polls for up to 60 seconds (600 times 100 ms) for two failed attempts, which lie one 5 second
  // interval apart.
  for (int i = 0; i < 600 && interrupted().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto logged = interrupted();
  ASSERT_GE(logged.size(), 2u);
  for (size_t i = 1; i < logged.size(); ++i) {
    EXPECT_NE(logged[i]["error"].get<std::string>().find("connect: "), std::string::npos);
    // Log times are cut to milliseconds.
    EXPECT_GE(LogMillis(logged[i]) - LogMillis(logged[i - 1]), 4999) << logged[i - 1] << logged[i];
  }
  EXPECT_TRUE(handler_.Events().empty());
  EXPECT_EQ(Count(*counter_, "connected"), 0);

  ASSERT_FALSE(cluster->StartServer());
  // The next attempt may be almost a full interval away; the 30 second limit in WaitFor covers
  // that.
  EXPECT_EQ(handler_.WaitFor(1), std::vector<std::string>{"connected"});
  EXPECT_EQ(Count(*counter_, "connected"), 1);
  EXPECT_EQ(Count(*counter_, "disconnected"), 0);
  EXPECT_TRUE(Is(Stop(), ErrCanceled));
  EXPECT_EQ(handler_.Events(), (std::vector<std::string>{"connected", "disconnected"}));
}

TEST_F(ListenerTest, TwoChannelsKilledBackendAndCancellation) {
  auto db = database_.Open();
  const Context ctx = Context::Background();
  Start(database_.Config(), {"storage_repositories_updates", "repositories_updates"});
  ASSERT_EQ(handler_.WaitFor(1), std::vector<std::string>{"connected"});
  ASSERT_TRUE(db->ExecContext(ctx, "SELECT pg_notify('repositories_updates', 'a')").has_value());
  ASSERT_TRUE(db->ExecContext(ctx, "SELECT pg_notify('storage_repositories_updates', 'b')").has_value());
  // Each notify statement finishes before the next is sent, so the events arrive in sending order,
  // whatever the order of the channel list passed to Start.
  EXPECT_EQ(handler_.WaitFor(3),
            (std::vector<std::string>{"connected", "repositories_updates:a", "storage_repositories_updates:b"}));

  // The listening backend is ended by an administrator.
  auto killed = db->ExecContext(ctx,
                                "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                                "WHERE datname = current_database() AND pid <> pg_backend_pid() "
                                "AND query ILIKE 'listen%'");
  ASSERT_TRUE(killed.has_value()) << killed.error().Message();
  // An idle backend still shows its last statement in pg_stat_activity, which is how the query
  // finds the listener. One row proves that both channels share a single connection.
  ASSERT_EQ(killed->RowsAffected(), 1);
  ASSERT_EQ(handler_.WaitFor(4).back(), "disconnected");
  // The handler hears of the disconnection before the log record is written. Waiting for the
  // reset, which follows the record, makes the log count below reliable.
  ASSERT_TRUE(ticker_->WaitForResets(1));
  EXPECT_EQ(Count(*counter_, "disconnected"), 1);
  ASSERT_EQ(logs_->WithMessage("listening was interrupted").size(), 1u);
  EXPECT_EQ(handler_.Events().size(), 4u);  // nothing until the tick
  ticker_->Tick();
  ASSERT_EQ(handler_.WaitFor(5).back(), "connected");
  EXPECT_EQ(Count(*counter_, "connected"), 2);

  // Cancelling while connected: Disconnected, the cancellation, no log.
  EXPECT_TRUE(Is(Stop(), ErrCanceled));
  // The six are connected, two notifications, disconnected, connected again and disconnected
  // again.
  EXPECT_EQ(handler_.Events().size(), 6u);
  EXPECT_EQ(handler_.Events().back(), "disconnected");
  EXPECT_TRUE(Is(handler_.LastError(), ErrCanceled));
  EXPECT_EQ(logs_->WithMessage("listening was interrupted").size(), 1u);
  EXPECT_EQ(Count(*counter_, "disconnected"), 2);
  // Listen stops its ticker on the way out. The pointer is still valid because listener_ keeps the
  // ticker until the fixture is destroyed.
  EXPECT_GE(ticker_->Stops(), 1);
  db->Close();
}

}  // namespace
}  // namespace ostrel::kestrane::datastore
