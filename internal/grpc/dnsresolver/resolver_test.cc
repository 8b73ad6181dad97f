/*
 * Drives the resolver with a fake connection, a scripted lookup and a recording back-off, so a
 * test can decide what a lookup yields and read back what was reported, delayed and logged. Start
 * wraps a script in a dnsResolver directly, while Build goes through the builder and its target
 * parsing. The watcher runs on its own thread, so a test usually waits for a number of reports and
 * then calls Close, which joins that thread, before it reads the recorded fields without a lock.
 */
#include "internal/grpc/dnsresolver/resolver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "internal/base/io.h"
#include "internal/structerr/structerr.h"
#include "internal/testhelper/dns.h"
#include "internal/testhelper/log.h"

namespace ostrel::dnsresolver {
namespace {

using ::testing::ElementsAre;

// The connection side: records what the resolver reports.
class FakeConn final : public rpc::ResolverConn {
 public:
  // The state is recorded even when reject is set, so a refused update still counts as a report.
  Error UpdateState(rpc::ResolverState state) override {
    std::lock_guard lock(mu);
    states.push_back(std::move(state.addresses));
    cv.notify_all();
    return reject;
  }
  void ReportError(Error err) override {
    std::lock_guard lock(mu);
    errors.push_back(std::move(err));
    cv.notify_all();
  }
  // Waits until there are n reports of either kind.
  bool WaitReports(size_t n) {
    std::unique_lock lock(mu);
    // n is a minimum, as the watcher may have gone on by the time the test looks. The result is
    // false after 10 seconds, so a stuck watcher fails the test instead of hanging it.
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return states.size() + errors.size() >= n; });
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<std::string>> states;
  std::vector<Error> errors;
  // What UpdateState returns; left empty it accepts the state. Set it before Start, because the
  // watcher's thread reads it.
  Error reject;
};

class FakeLookup final : public dnsLookuper {
 public:
  using Fn = std::function<Result<std::vector<std::string>>(const Context&, const std::string&)>;
  explicit FakeLookup(Fn fn) : fn_(std::move(fn)) {}
  Result<std::vector<std::string>> LookupHost(const Context& ctx, const std::string& host) override {
    // Counted before the script runs, so a lookup that blocks is included.
    ++calls;
    return fn_(ctx, host);
  }
  std::atomic<int> calls = 0;

 private:
  Fn fn_;
};

// Keeps the retry count of each call and answers with one millisecond, so a run of failures passes
// quickly.
class RecordingBackoff final : public backoff::Strategy {
 public:
  Duration Backoff(unsigned retries) override {
    std::lock_guard lock(mu);
    calls.push_back(retries);
    return kMillisecond;
  }
  std::vector<unsigned> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
  std::mutex mu;
  std::vector<unsigned> calls;
};

// The messages of the captured records at level ("info", "error").
std::vector<std::string> Messages(const testhelper::LogCapture& logs, std::string_view level) {
  std::vector<std::string> out;
  for (const auto& r : logs.Records()) {
    if (r["level"] == level) out.push_back(r["msg"]);
  }
  return out;
}

Error TemporaryError() {
  auto e = std::make_shared<DNSError>();
  e->Err = "server misbehaving";
  e->Name = "node1";
  e->IsTemporary = true;
  return Error(e);
}

Error NotFoundError() {
  auto e = std::make_shared<DNSError>();
  e->Err = "no such host";
  e->Name = "node1";
  e->IsNotFound = true;
  return Error(e);
}

class ResolverTest : public ::testing::Test {
 protected:
  void SetUp() override { logger_ = logs_->Logger(); }

  // With the default refresh of an hour, a successful lookup is followed by another only after
  // ResolveNow. The zero lookup_timeout selects the 15-second default. The resolver holds a
  // reference to cc_, so it has to be destroyed before the fixture, as a local in the test body
  // is.
  std::unique_ptr<dnsResolver> Start(FakeLookup::Fn fn, Duration refresh = kHour, std::string port = "443") {
    lookup_ = std::make_shared<FakeLookup>(std::move(fn));
    return std::make_unique<dnsResolver>(dnsResolver::Params{.logger = logger_,
                                                             .retry = backoff_,
                                                             .host = "node1",
                                                             .port = std::move(port),
                                                             .refresh_rate = refresh,
                                                             .lookup_timeout = Duration(),
                                                             .lookup = lookup_},
                                         cc_);
  }

  Result<std::unique_ptr<rpc::Resolver>> Build(std::string_view target, std::string port = "443") {
    auto u = url::Parse(target);
    EXPECT_TRUE(u) << target;
    // The configuration and the builder may go when this returns: the resolver has its own copies
    // of the settings and shares ownership of the back-off.
    auto cfg = std::make_shared<BuilderConfig>(
        BuilderConfig{.RefreshRate = kHour, .Logger = logger_, .Backoff = backoff_, .DefaultGrpcPort = port});
    return NewBuilder(cfg)->Build(rpc::ResolverTarget{*u, std::string(target)}, cc_);
  }

  std::shared_ptr<testhelper::LogCapture> logs_ = testhelper::LogCapture::New();
  log::Logger logger_;
  std::shared_ptr<RecordingBackoff> backoff_ = std::make_shared<RecordingBackoff>();
  std::shared_ptr<FakeLookup> lookup_;
  FakeConn cc_;
};

// Covers a literal with a port, a bare IPv6 address that gets brackets and the default port, and a
// literal behind an authority, which is not consulted.
TEST_F(ResolverTest, IPLiteralsResolveToThemselvesWithoutATask) {
  for (const auto& [target, want] : std::vector<std::pair<std::string, std::string>>{
           {"dns:///10.0.0.5:8075", "10.0.0.5:8075"},
           {"dns:///fe80::1", "[fe80::1]:443"},
           {"dns+tls://10.0.0.53/[::1]:80", "[::1]:80"},
       }) {
    // The connection is shared by all three cases. No lock is needed, since Build reports a
    // literal on the calling thread.
    cc_.states.clear();
    auto r = Build(target);
    ASSERT_TRUE(r) << target << ": " << r.error().Message();
    EXPECT_THAT(cc_.states, ElementsAre(ElementsAre(want))) << target;
  }
  EXPECT_TRUE(logs_->Records().empty()) << "no watcher started";
}

TEST_F(ResolverTest, BuildFailures) {
  // The endpoint ends in a colon with no port after it, so parsing the target fails before the
  // authority is looked at.
  auto r = Build("dns:///node1:");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "building dns resolver: dns resolver: missing port after port-separator colon");
  EXPECT_EQ(structerr::GRPCCode(r.error()), codes::Unknown);
  EXPECT_EQ(structerr::ExtractMetadata(r.error()).at("target").as_string(), "dns:///node1:");

  // Here the endpoint is fine and the authority "node1:" is the broken part, hence the other
  // message prefix and metadata key.
  r = Build("dns://node1:/node2");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "finding DNS resolver: dns resolver: missing port after port-separator colon");
  EXPECT_EQ(structerr::ExtractMetadata(r.error()).at("authority").as_string(), "node1:");
}

TEST_F(ResolverTest, AnswersAreJoinedWithThePortInOrder) {
  std::vector<std::string> hosts;
  std::mutex mu;
  auto r = Start([&](const Context&, const std::string& host) -> Result<std::vector<std::string>> {
    std::lock_guard lock(mu);
    hosts.push_back(host);
    return std::vector<std::string>{"10.0.0.2", "2001:db8::1", "10.0.0.1"};
  });
  ASSERT_TRUE(cc_.WaitReports(1));
  r->Close();
  // The order of the answer is kept, not sorted, and only the IPv6 address gets brackets.
  EXPECT_THAT(cc_.states, ElementsAre(ElementsAre("10.0.0.2:443", "[2001:db8::1]:443", "10.0.0.1:443")));
  EXPECT_THAT(hosts, ElementsAre("node1"));
  EXPECT_THAT(Messages(*logs_, "info"),
              ElementsAre("dns resolver: started", "dns resolver: updating state", "dns resolver: stopped"));
  const auto updating = logs_->WithMessage("dns resolver: updating state");
  ASSERT_EQ(updating.size(), 1u);
  EXPECT_EQ(updating[0]["dns.state"], "[10.0.0.2:443 [2001:db8::1]:443 10.0.0.1:443]");
}

TEST_F(ResolverTest, FailuresBackOffAndASuccessResetsTheCount) {
  // Three failures, a success, then failures for good.
  std::atomic<int> n = 0;
  // Lookup 0 fails, 1 returns text that is no IP address, 2 fails, 3 succeeds and the later ones
  // fail. The back-off is therefore asked with 0, 1, 2 and, after the reset, 0 again. The short
  // refresh brings lookup 4 soon after the success.
  auto r = Start(
      [&](const Context&, const std::string&) -> Result<std::vector<std::string>> {
        const int i = n++;
        if (i == 3) return std::vector<std::string>{"10.0.0.1"};
        if (i == 1) return std::vector<std::string>{"not-an-ip"};
        return std::unexpected(TemporaryError());
      },
      kMillisecond);
  // The sixth report comes from lookup 5, which starts only after the back-off for lookup 4. By
  // then the strategy has had at least four calls.
  ASSERT_TRUE(cc_.WaitReports(6));
  r->Close();
  const auto calls = backoff_->Calls();
  ASSERT_GE(calls.size(), 4u);
  EXPECT_THAT(std::vector<unsigned>(calls.begin(), calls.begin() + 4), ElementsAre(0, 1, 2, 0));
  ASSERT_GE(cc_.errors.size(), 3u);
  EXPECT_EQ(cc_.errors[0].Message(), "dns: record resolve error: lookup node1: server misbehaving");
  EXPECT_EQ(cc_.errors[1].Message(), "dns: error parsing dns record IP address not-an-ip");
  std::vector<int64_t> retries;
  for (const auto& rec : logs_->WithMessage("dns resolver: fail to lookup dns")) {
    EXPECT_EQ(rec["level"], "error");
    EXPECT_TRUE(rec.contains("dns.error"));
    retries.push_back(rec["dns.retries"].get<int64_t>());
  }
  ASSERT_GE(retries.size(), 4u);
  EXPECT_THAT(std::vector<int64_t>(retries.begin(), retries.begin() + 4), ElementsAre(0, 1, 2, 0));
}

TEST_F(ResolverTest, ANameThatDoesNotExistIsAnEmptyListThatARejectionRetries) {
  // Without the rejection the empty list would count as a success, and the next lookup would be an
  // hour away.
  cc_.reject = rpc::ErrBadResolverState;
  auto r = Start([](const Context&, const std::string&) -> Result<std::vector<std::string>> {
    return std::unexpected(NotFoundError());
  });
  // The third report means two waits are over, so the calls with 0 and 1 have been recorded.
  ASSERT_TRUE(cc_.WaitReports(3));
  r->Close();
  EXPECT_TRUE(cc_.errors.empty());
  EXPECT_TRUE(cc_.states[0].empty());
  EXPECT_TRUE(Messages(*logs_, "error").empty()) << "neither the missing name nor the rejection is logged";
  const auto calls = backoff_->Calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_THAT(std::vector<unsigned>(calls.begin(), calls.begin() + 2), ElementsAre(0, 1));
}

// A burst of ResolveNow calls while a lookup runs causes one more lookup.
TEST_F(ResolverTest, ResolveNowRequestsCoalesce) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> started = 0;
  auto r = Start([&](const Context&, const std::string&) -> Result<std::vector<std::string>> {
    // Only the second lookup blocks, which holds the watcher inside a lookup while the test sends
    // its burst.
    if (++started == 2) {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return release; });
    }
    return std::vector<std::string>{"10.0.0.1"};
  });
  ASSERT_TRUE(cc_.WaitReports(1));
  r->ResolveNow();  // starts the second lookup, which blocks
  while (started < 2) std::this_thread::yield();
  // The watcher cleared the first request before lookup 2 began, so the first of these calls sets
  // the flag again and the other two find it set.
  r->ResolveNow();
  r->ResolveNow();
  r->ResolveNow();
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(cc_.WaitReports(3));
  // Leaves time for a surplus fourth lookup to show itself; the expected three are the initial
  // one, the blocked one and one for the burst.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  r->Close();
  EXPECT_EQ(lookup_->calls, 3);
}

TEST_F(ResolverTest, CloseCancelsALookupUnderWay) {
  std::atomic<bool> cancelled = false;
  std::atomic<bool> looking = false;
  auto r = Start([&](const Context& ctx, const std::string&) -> Result<std::vector<std::string>> {
    looking = true;
    // Returns only when the context ends. Close comes long before the 15-second limit, so the
    // reason has to be cancellation and not the deadline.
    ctx.Wait();
    cancelled = ctx.Err() == ErrCanceled;
    return std::unexpected(ctx.Err());
  });
  while (!looking) std::this_thread::yield();
  r->Close();
  EXPECT_TRUE(cancelled);
  // The script did return an error, but the watcher checks for closing before it reports or logs a
  // result.
  EXPECT_TRUE(cc_.states.empty() && cc_.errors.empty()) << "nothing reported after Close";
  EXPECT_THAT(Messages(*logs_, "info"), ElementsAre("dns resolver: started", "dns resolver: stopped"));
}

TEST_F(ResolverTest, AnAuthorityNamesTheDNSServerToAsk) {
  testhelper::DNSServer dns;
  dns.Set("node1.test", {"127.0.0.7"});
  // The name exists only on this server, and the port 8075 belongs to the target: it is joined to
  // the answer and has no part in the query.
  auto r = Build("dns://" + dns.Addr() + "/node1.test:8075");
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE(cc_.WaitReports(1));
  (*r)->Close();
  EXPECT_THAT(cc_.states, ElementsAre(ElementsAre("127.0.0.7:8075")));
  // A lower bound, because the A and AAAA records may take a query each.
  EXPECT_GE(dns.udp_queries(), 1);
  const auto started = logs_->WithMessage("dns resolver: started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["target"], "dns://" + dns.Addr() + "/node1.test:8075");
}

}  // namespace
}  // namespace ostrel::dnsresolver
