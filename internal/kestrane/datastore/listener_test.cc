// Notification listeners on a real server: connection refused, a killed
// backend, two channels on one connection, cancellation.
#include "internal/kestrane/datastore/listener.h"

#include <gtest/gtest.h>

#include <condition_variable>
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
    last_error_ = err;
    events_.push_back("disconnected");
    cv_.notify_all();
  }
  void Notified(wxsql::Notification n) override { Add(n.Channel + ":" + n.Payload); }

  // Waits until n events have come; the events then.
  std::vector<std::string> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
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

class ListenerTest : public ::testing::Test {
 protected:
  ListenerTest()
      : logs_(testhelper::LogCapture::New()),
        counter_(NewReconnectCounter("test_reconnects_total", "test")),
        ticker_(new helper::ManualTicker) {}

  // Runs a resilient listener on conf in a thread of its own.
  void Start(config::DB conf, std::vector<std::string> channels) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    listener_ = std::make_unique<ResilientListener>(std::move(conf), std::unique_ptr<helper::Ticker>(ticker_),
                                                    logs_->Logger(), counter_);
    thread_ = std::thread([this, ctx, channels] { result_ = listener_->Listen(ctx, handler_, channels); });
  }
  Error Stop() {
    cancel_();
    thread_.join();
    return result_;
  }

  kestranetest::Database database_;
  std::shared_ptr<testhelper::LogCapture> logs_;
  std::shared_ptr<::prometheus::Family<::prometheus::Counter>> counter_;
  helper::ManualTicker* ticker_;  // owned by listener_
  RecordingHandler handler_;
  std::unique_ptr<ResilientListener> listener_;
  CancelFunc cancel_;
  std::thread thread_;
  Error result_;
};

TEST_F(ListenerTest, UnreachableServerIsRetriedOnEachTickWithoutHandlerCalls) {
  config::DB conf = database_.Config();
  conf.host = "/nonexistent/socket/dir";
  Start(conf, {"repositories_updates"});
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
  EXPECT_EQ(logs_->WithMessage("listening was interrupted").size(), 2u);
}

TEST_F(ListenerTest, TwoChannelsKilledBackendAndCancellation) {
  auto db = database_.Open();
  const Context ctx = Context::Background();
  Start(database_.Config(), {"storage_repositories_updates", "repositories_updates"});
  ASSERT_EQ(handler_.WaitFor(1), std::vector<std::string>{"connected"});
  ASSERT_TRUE(db->ExecContext(ctx, "SELECT pg_notify('repositories_updates', 'a')").has_value());
  ASSERT_TRUE(db->ExecContext(ctx, "SELECT pg_notify('storage_repositories_updates', 'b')").has_value());
  EXPECT_EQ(handler_.WaitFor(3),
            (std::vector<std::string>{"connected", "repositories_updates:a", "storage_repositories_updates:b"}));

  // The listening backend is ended by an administrator.
  auto killed = db->ExecContext(ctx,
                                "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                                "WHERE datname = current_database() AND pid <> pg_backend_pid() "
                                "AND query ILIKE 'listen%'");
  ASSERT_TRUE(killed.has_value()) << killed.error().Message();
  ASSERT_EQ(killed->RowsAffected(), 1);
  ASSERT_EQ(handler_.WaitFor(4).back(), "disconnected");
  ASSERT_TRUE(ticker_->WaitForResets(1));
  EXPECT_EQ(Count(*counter_, "disconnected"), 1);
  ASSERT_EQ(logs_->WithMessage("listening was interrupted").size(), 1u);
  EXPECT_EQ(handler_.Events().size(), 4u);  // nothing until the tick
  ticker_->Tick();
  ASSERT_EQ(handler_.WaitFor(5).back(), "connected");
  EXPECT_EQ(Count(*counter_, "connected"), 2);

  // Cancelling while connected: Disconnected, the cancellation, no log.
  EXPECT_TRUE(Is(Stop(), ErrCanceled));
  EXPECT_EQ(handler_.Events().size(), 6u);
  EXPECT_EQ(handler_.Events().back(), "disconnected");
  EXPECT_TRUE(Is(handler_.LastError(), ErrCanceled));
  EXPECT_EQ(logs_->WithMessage("listening was interrupted").size(), 1u);
  EXPECT_EQ(Count(*counter_, "disconnected"), 2);
  EXPECT_GE(ticker_->Stops(), 1);
  db->Close();
}

}  // namespace
}  // namespace ostrel::kestrane::datastore
