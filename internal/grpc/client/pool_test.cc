/*
 * Runs the pool against local test servers and judges sharing by comparing connection pointers and
 * counting dials. The dialers handed to the pool are the probes: they count, fail on purpose or
 * block on a latch, so that a test can hold a dial open while other callers arrive. Health
 * services that fail or hang do the same for HealthCheckDialer. A closed connection is recognised
 * by the error of a call made through it.
 */
#include "internal/grpc/client/pool.h"

#include <gtest/gtest.h>

#include <future>
#include <latch>

#include "internal/grpc/client/dial.h"
#include "internal/grpc/client/serving_test.h"
#include "internal/grpc/status/status.h"

namespace ostrel::client {
namespace {

using testing::CallUnary;
using testing::ServerConfig;
using testing::TestServer;

// Dials with New, counting the dials and keeping the connections made.
struct CountingDialer {
  // The dialer points back at this object, which must outlive the pool using it; the tests declare
  // it first. dials counts attempts, failed ones too, while made keeps successes alive, so a test
  // can still call through a connection the pool has dropped.
  Dialer Get() {
    return [this](const Context& ctx, std::string_view address, const std::vector<rpc::DialOption>& opts) {
      ++dials;
      auto conn = New(ctx, address, {WithGrpcOptions(opts)});
      if (conn) {
        std::lock_guard lock(mu);
        made.push_back(*conn);
      }
      return conn;
    };
  }
  std::atomic<int> dials = 0;
  std::mutex mu;
  std::vector<std::shared_ptr<rpc::ClientConn>> made;
};

TEST(PoolTest, OneConnectionPerAddressAndToken) {
  TestServer server("s");
  const std::string address = "tcp://" + server.Addr();
  CountingDialer dialer;
  Pool pool({WithDialer(dialer.Get())});

  auto plain = pool.Dial(Context(), address, "");
  ASSERT_TRUE(plain) << plain.error().Message();
  auto plain_again = pool.Dial(Context(), address, "");
  auto tokened = pool.Dial(Context(), address, "secret");
  auto tokened_again = pool.Dial(Context(), address, "secret");
  ASSERT_TRUE(plain_again && tokened && tokened_again);
  EXPECT_EQ(*plain, *plain_again);
  EXPECT_EQ(*tokened, *tokened_again);
  EXPECT_NE(*plain, *tokened);
  // Four Dial calls but two keys, (address, "") and (address, "secret"), so two dials.
  EXPECT_EQ(dialer.dials, 2);

  auto empty = pool.Dial(Context(), "", "secret");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "address is empty");

  // Every call with a token carries it; calls without one carry none.
  EXPECT_EQ(CallUnary(*tokened), "s");
  EXPECT_EQ(CallUnary(*tokened), "s");
  EXPECT_EQ(CallUnary(*plain), "s");
  // The calls ran one after another, so entries 0 and 1 belong to the tokened connection and entry
  // 2 to the plain one.
  const auto md = server.service().Metadata();
  ASSERT_EQ(md.size(), 3u);
  for (int i : {0, 1}) {
    ASSERT_EQ(md[i].Get("authorization").size(), 1u);
    EXPECT_TRUE(md[i].Get("authorization")[0].starts_with("Bearer v2.")) << md[i].Get("authorization")[0];
  }
  EXPECT_TRUE(md[2].Get("authorization").empty());
}

TEST(PoolTest, AFailedDialKeepsNothing) {
  TestServer server("s");
  int dials = 0;
  Pool pool({WithDialer([&](const Context& ctx, std::string_view address, const std::vector<rpc::DialOption>& opts)
                            -> Result<std::shared_ptr<rpc::ClientConn>> {
    // Fails before New is reached. A second dial that succeeds then shows that neither the error
    // nor the claim on the pair was left behind; a leftover claim would make the second Dial wait.
    if (++dials == 1) return std::unexpected(NewError("boom"));
    return New(ctx, address, {WithGrpcOptions(opts)});
  })});
  auto first = pool.Dial(Context(), "tcp://" + server.Addr(), "");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Message(), "could not dial source: boom");
  auto second = pool.Dial(Context(), "tcp://" + server.Addr(), "");
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(dials, 2);
}

TEST(PoolTest, CloseClosesEveryConnectionAndThePoolGoesOn) {
  TestServer server("s");
  CountingDialer dialer;
  Pool pool({WithDialer(dialer.Get())});
  EXPECT_FALSE(pool.Close()) << "an empty pool";

  auto before = pool.Dial(Context(), "tcp://" + server.Addr(), "");
  ASSERT_TRUE(before);
  auto other = pool.Dial(Context(), "tcp://" + server.Addr(), "t");
  ASSERT_TRUE(other);
  EXPECT_FALSE(pool.Close());
  // The test's own pointers keep both connections alive after the pool forgot them, so calls can
  // still be tried on them.
  for (const auto& conn : {*before, *other}) {
    auto resp = rpctest::TestServiceClient(conn).Unary(Context(), rpctest::Request());
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().Message(), "rpc error: code = Unavailable desc = grpc: the client connection is closing");
  }

  auto after = pool.Dial(Context(), "tcp://" + server.Addr(), "");
  ASSERT_TRUE(after);
  // before is still held, so its address cannot be reused and the pointers differ only if the
  // connection is new.
  EXPECT_NE(*after, *before);
  EXPECT_EQ(dialer.dials, 3);
  EXPECT_EQ(CallUnary(*after), "s");
}

// Fails every health check.
class FailingHealth final : public ::grpc::health::v1::HealthServer {
 public:
  Result<::grpc::health::v1::HealthCheckResponse> Check(const Context&,
                                                        const ::grpc::health::v1::HealthCheckRequest&) override {
    return std::unexpected(status::Errorf(codes::Internal, "sick"));
  }
};

TEST(PoolTest, HealthCheckDialerRefusesAndClosesAFailingServer) {
  TestServer healthy("healthy");
  TestServer sick("sick", ServerConfig{.health = std::make_shared<FailingHealth>()});
  CountingDialer dialer;
  Pool pool({WithDialer(HealthCheckDialer(dialer.Get()))});

  auto conn = pool.Dial(Context(), "tcp://" + healthy.Addr(), "");
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_EQ(CallUnary(*conn), "healthy");

  auto refused = pool.Dial(Context(), "tcp://" + sick.Addr(), "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "could not dial source: rpc error: code = Internal desc = sick");
  // The pool's prefix wraps the error with %w, and status::Code still finds the code underneath.
  EXPECT_EQ(status::Code(refused.error()), codes::Internal);
  // The counting dialer sits inside the health check, so it records a connection before the check
  // runs: made[0] leads to the healthy server, made[1] to the refused one.
  ASSERT_EQ(dialer.made.size(), 2u);
  auto resp = rpctest::TestServiceClient(dialer.made[1]).Unary(Context(), rpctest::Request());
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Message(), "rpc error: code = Unavailable desc = grpc: the client connection is closing")
      << "the refused connection is closed";
  // The health check is a separate service and the last call failed in the client, so the test
  // service saw nothing.
  EXPECT_EQ(sick.service().calls(), 0);
}

// Enters Check, tells the test, and answers only when the call ends.
class SignallingHangingHealth final : public ::grpc::health::v1::HealthServer {
 public:
  Result<::grpc::health::v1::HealthCheckResponse> Check(const Context& ctx,
                                                        const ::grpc::health::v1::HealthCheckRequest&) override {
    entered.count_down();
    // Holds the dial open until the caller's context is cancelled, which also ends the call on the
    // server.
    ctx.Wait();
    return std::unexpected(ctx.Err());
  }
  // Starts at 1 and drops with each Check, so one instance can take a single Check: a latch must
  // not be counted below zero.
  std::latch entered{1};
};

TEST(PoolTest, AHangingPeerHoldsUpOnlyItsOwnPair) {
  auto hanging_health = std::make_shared<SignallingHangingHealth>();
  TestServer hanging("hanging", ServerConfig{.health = hanging_health});
  TestServer healthy("healthy");
  CountingDialer dialer;
  Pool pool({WithDialer(HealthCheckDialer(dialer.Get()))});

  auto [ctx, cancel] = WithCancel(Context());
  auto stuck = std::async(std::launch::async, [&, ctx = ctx] { return pool.Dial(ctx, "tcp://" + hanging.Addr(), ""); });
  // From here the first caller is inside its health check and holds the claim on the pair.
  hanging_health->entered.wait();
  // A second caller of the hanging pair waits for the first one's dial.
  auto [waiting_ctx, cancel_waiting] = WithCancel(Context());
  auto waiting = std::async(std::launch::async,
                            [&, c = waiting_ctx] { return pool.Dial(c, "tcp://" + hanging.Addr(), ""); });

  auto healthy_dial = std::async(std::launch::async, [&] { return pool.Dial(Context(), "tcp://" + healthy.Addr(), ""); });
  // A bound for a pool that makes it wait, not a time the dial needs.
  const bool served = healthy_dial.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // The future of a std::async task blocks in its destructor until the task ends, so both hanging
  // calls must be cancelled before a failed assertion leaves the test.
  if (!served) {
    cancel();
    cancel_waiting();
  }
  ASSERT_TRUE(served) << "the healthy server waited for the hanging one";
  auto conn = healthy_dial.get();
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_EQ(CallUnary(*conn), "healthy");
  // One dial for the hanging server and one for the healthy one; the waiting caller adds none.
  EXPECT_EQ(dialer.dials, 2) << "the hanging pair is dialled once";

  // Cancelled while the first dial is still open, so the error comes from the pool's wait loop.
  // Cancelling the dial first would free the pair and let this caller dial it.
  cancel_waiting();
  auto waited = waiting.get();
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().Message(), "could not dial source: context canceled");
  cancel();
  auto failed = stuck.get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(status::Code(failed.error()), codes::Canceled) << failed.error().Message();
}

// Callers of one pair that arrive during its dial share the one connection.
TEST(PoolTest, ConcurrentCallersOfAPairShareOneDial) {
  TestServer server("s");
  std::latch release(1);
  std::atomic<int> dials = 0;
  Pool pool({WithDialer([&](const Context& ctx, std::string_view address, const std::vector<rpc::DialOption>& opts) {
    ++dials;
    release.wait();
    return New(ctx, address, {WithGrpcOptions(opts)});
  })});
  // Declared after the pool, so that on an early exit the futures finish their tasks before the
  // pool is destroyed.
  std::vector<std::future<Result<std::shared_ptr<rpc::ClientConn>>>> callers;
  for (int i = 0; i < 4; ++i) {
    callers.push_back(std::async(std::launch::async, [&] { return pool.Dial(Context(), "tcp://" + server.Addr(), "t"); }));
  }
  while (dials == 0) std::this_thread::yield();
  // Gives the other callers time to reach the wait. One that comes later finds the stored
  // connection, so the count stays 1 either way.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  release.count_down();
  std::shared_ptr<rpc::ClientConn> first;
  for (auto& c : callers) {
    auto conn = c.get();
    ASSERT_TRUE(conn) << conn.error().Message();
    if (!first) first = *conn;
    EXPECT_EQ(*conn, first);
  }
  EXPECT_EQ(dials, 1);
}

}  // namespace
}  // namespace ostrel::client
