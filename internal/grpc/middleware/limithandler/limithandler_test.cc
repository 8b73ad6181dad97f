/*
 * Runs the concurrency-limiting middleware in a real server inside the test process, and in two
 * tests calls it directly. Handlers block in a shared gate, which lets a test hold a slot for as
 * long as it needs. The usual order is to start a call, wait until the gate has counted it, start
 * the next, wait until the queue gauge shows it, and only then open the gate. Without those waits
 * the calls would race for the slot and the outcome would vary. Results are read from the calls'
 * errors, the gate's counters and the middleware's metrics.
 */
#include "internal/grpc/middleware/limithandler/limithandler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "errors.pb.h"
#include "internal/grpc/metadata/metadata.h"
#include "internal/grpc/middleware/panichandler/panichandler.h"
#include "internal/grpc/middleware/requestinfohandler/requestinfohandler.h"
#include "internal/grpc/rpc/server.h"
#include "internal/grpc/status/status.h"
#include "internal/testhelper/rpc.h"
#include "repository.ostrel.h"
#include "ssh.ostrel.h"

namespace ostrel::limithandler {
namespace {

using namespace std::chrono_literals;

constexpr char kExists[] = "/ostrel.RepositoryService/RepositoryExists";
constexpr char kReceivePack[] = "/ostrel.SSHService/SSHReceivePack";

// Waits until pred holds; fails the test after ten seconds.
template <typename Pred>
bool Eventually(Pred pred) {
  // The steady clock keeps the time limit independent of changes to the wall clock.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The condition is tested before the clock, so one that already holds returns at once without
  // sleeping.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) {
      // This failure does not stop the caller, which is why callers wrap the result in
      // ASSERT_TRUE.
      ADD_FAILURE() << "condition not reached";
      return false;
    }
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Where handlers wait until the test lets them go: each entering call
// counts under its name (the repository's relative path, or a stream's
// first chunk).
class Gate {
 public:
  // Counts the arrival before blocking, so Entered sees calls that are still held here. Names are
  // never removed from open_, so a call that arrives after Open passes straight through.
  void Enter(const Context& ctx, const std::string& name) {
    std::unique_lock lock(mu_);
    ++entered_[name];
    cv_.notify_all();
    // Wakes the waiter when the call's context ends; nothing else would signal cv_ for a cancelled
    // call. Taking the mutex keeps the signal from falling between the waiter's check of
    // ctx.Done() and its going to sleep.
    auto on_done = ctx.OnDone([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    // Waiting releases mu_, so other calls can enter and Open can run while this one is held.
    cv_.wait(lock, [&] { return open_.contains(name) || ctx.Done(); });
  }

  void Open(const std::string& name) {
    std::lock_guard lock(mu_);
    open_.insert(name);
    cv_.notify_all();
  }

  int Entered(const std::string& name) {
    std::lock_guard lock(mu_);
    // Indexing inserts a zero for a name that has not arrived, so asking about an unknown name
    // gives 0.
    return entered_[name];
  }

 private:
  // Guards both entered_ and open_, and is the mutex that cv_ waits with.
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int> entered_;
  std::set<std::string> open_;
};

class Repositories final : public RepositoryServiceServer {
 public:
  explicit Repositories(Gate& gate) : gate_(gate) {}
  Result<RepositoryExistsResponse> RepositoryExists(const Context& ctx, const RepositoryExistsRequest& req) override {
    gate_.Enter(ctx, req.repository().relative_path());
    return RepositoryExistsResponse();
  }
  Result<ReplicateRepositoryResponse> ReplicateRepository(const Context& ctx,
                                                          const ReplicateRepositoryRequest& req) override {
    // The storage is part of the gate name, for example "s1:a.git", so a test can tell apart two
    // calls that share a relative path.
    gate_.Enter(ctx, req.repository().storage_name() + ":" + req.repository().relative_path());
    return ReplicateRepositoryResponse();
  }

 private:
  Gate& gate_;
};

// Answers each chunk; after the first one it counts as entered.
class SSH final : public SSHServiceServer {
 public:
  explicit SSH(Gate& gate) : gate_(gate) {}
  Error SSHReceivePack(rpc::ServerReaderWriter<SSHReceivePackRequest, SSHReceivePackResponse>& stream) override {
    // True for the first chunk only: later chunks are answered without touching the gate, so a
    // stream can exchange messages while it keeps its slot.
    bool first = true;
    for (;;) {
      auto req = stream.Recv();
      // ErrEOF means that the client closed its sending side, which ends the call successfully;
      // any other receive error becomes the call's error.
      if (!req) return Is(req.error(), ErrEOF) ? Error() : req.error();
      if (std::exchange(first, false)) gate_.Enter(stream.context(), req->wx_id());
      // The first answer is sent after the gate let the stream pass, so a client that has received
      // it knows that the handler is running.
      if (Error err = stream.Send(SSHReceivePackResponse())) return err;
    }
  }

 private:
  Gate& gate_;
};

config::Concurrency Entry(std::string rpc, config::ConcurrencyLimits limits) {
  config::Concurrency c;
  // The cast selects the base class's assignment, which copies the limits as one block and leaves
  // the other members of c at their defaults.
  static_cast<config::ConcurrencyLimits&>(c) = limits;
  c.rpc = std::move(rpc);
  return c;
}

// A running server with the limiter in its interceptor chain, a gate for its handlers and a client
// connection. Tests reach into the middleware and the limits directly to read metrics or resize a
// limit.
class LimitServer {
 public:
  explicit LimitServer(std::vector<config::Concurrency> entries) {
    config::Cfg cfg;
    cfg.concurrency = std::move(entries);
    EXPECT_FALSE(cfg.Sanitize());
    // The setup goes on to New, while the limits are kept so that a test can change them under a
    // running server.
    auto [limits, setup] = WithConcurrencyLimiters(cfg);
    limits_ = std::move(limits);
    middleware_ = New(cfg, LimitConcurrencyByRepo, setup);

    rpc::ServerOptions opts;
    // Request information comes before the limiter, which uses it to find the repository and to
    // tell internal and authenticated callers from others.
    opts.unary_interceptors = {requestinfohandler::UnaryInterceptor(), middleware_->UnaryInterceptor(),
                               panichandler::UnaryPanicHandler(log::Logger())};
    opts.stream_interceptors = {requestinfohandler::StreamInterceptor(), middleware_->StreamInterceptor(),
                                panichandler::StreamPanicHandler(log::Logger())};
    server_ = std::make_unique<rpc::Server>(std::move(opts));
    RegisterRepositoryServiceServer(*server_, std::make_shared<Repositories>(gate));
    RegisterSSHServiceServer(*server_, std::make_shared<SSH>(gate));
    serving_ = std::make_unique<testhelper::UnixServer>(*server_);
    conn_ = serving_->Dial();
  }

  // RepositoryExists on path in a thread of its own; metadata pairs as given.
  std::jthread Exists(const std::string& path, std::optional<Error>& out,
                      std::initializer_list<std::string_view> md = {}) {
    // Built on the caller's thread, because the array behind md lasts only as long as the call
    // expression, while the new thread may run on after it.
    const Context ctx = metadata::AppendToOutgoingContext(Context(), md);
    // The thread writes through a reference to out, so out must outlive it and may be read only
    // after the join. The tests declare their results before their threads; on leaving the scope
    // the threads are then joined first.
    return std::jthread([this, path, ctx, &out] {
      RepositoryExistsRequest req;
      req.mutable_repository()->set_storage_name("default");
      req.mutable_repository()->set_relative_path(path);
      auto resp = RepositoryServiceClient(conn_).RepositoryExists(ctx, req);
      // An empty Error marks success, while an optional without a value means that the call has
      // not finished yet.
      out = resp ? Error() : resp.error();
    });
  }

  // The sum of the series of a metric whose labels include these.
  double Metric(const std::string& name, const std::map<std::string, std::string>& labels) const {
    // Series that differ in labels the caller left out are added together. If no series matches
    // the result is 0, the same as for a series that stands at zero.
    double sum = 0;
    for (const auto& family : middleware_->Collect()) {
      if (family.name != name) continue;
      for (const auto& m : family.metric) {
        const bool match = std::all_of(labels.begin(), labels.end(), [&](const auto& want) {
          return std::any_of(m.label.begin(), m.label.end(),
                             [&](const auto& l) { return l.name == want.first && l.value == want.second; });
        });
        // Adding both values lets one helper read gauges, such as the queue length, and counters,
        // such as the dropped calls.
        if (match) sum += m.gauge.value + m.counter.value;
      }
    }
    return sum;
  }
  // Besides "true" and "false", the authenticated label tells the global limiters apart:
  // "true-global" is the global limiter for authenticated calls.
  double Queued(const std::string& method, const std::string& authenticated = "true") const {
    return Metric("ostrel_concurrency_limiting_queued", {{"grpc_method", method}, {"authenticated", authenticated}});
  }

  // Declared before server_, and therefore destroyed after it: the services hold references to
  // this gate.
  Gate gate;
  PerRPCLimits limits_;
  std::shared_ptr<LimiterMiddleware> middleware_;
  std::shared_ptr<rpc::ClientConn> conn_;

 private:
  std::unique_ptr<rpc::Server> server_;
  std::unique_ptr<testhelper::UnixServer> serving_;
};

// With one slot per repository, a second call for a.git has to queue while a call for b.git enters
// at once.
TEST(LimitHandlerTest, PerRepositoryLimitSerialisesOneRepository) {
  LimitServer server({Entry(kExists, {.max_per_repo = 1})});
  std::optional<Error> a1, a2, b;
  auto first = server.Exists("a.git", a1);
  ASSERT_TRUE(Eventually([&] { return server.gate.Entered("a.git") == 1; }));
  auto second = server.Exists("a.git", a2);
  // Seeing the second call in the queue proves that it reached the limiter. Otherwise the later
  // check that only one call entered could pass merely because the second had not started.
  ASSERT_TRUE(Eventually([&] { return server.Queued("RepositoryExists") == 1; }));
  // Another repository is not held up.
  auto other = server.Exists("b.git", b);
  ASSERT_TRUE(Eventually([&] { return server.gate.Entered("b.git") == 1; }));
  EXPECT_EQ(server.gate.Entered("a.git"), 1);

  server.gate.Open("a.git");
  first.join();
  second.join();
  // The gate counts arrivals over its whole life, so 2 means that the queued call ran once the
  // first gave its slot back.
  EXPECT_EQ(server.gate.Entered("a.git"), 2);
  server.gate.Open("b.git");
  other.join();
  EXPECT_FALSE(*a1);
  EXPECT_FALSE(*a2);
  EXPECT_FALSE(*b);

  // A call that names no repository is never limited.
  std::optional<Error> none1, none2;
  auto n1 = server.Exists("", none1);
  auto n2 = server.Exists("", none2);
  // Both calls are inside the handler together although the limit is 1, which can only happen if
  // neither took a slot.
  ASSERT_TRUE(Eventually([&] { return server.gate.Entered("") == 2; }));
  server.gate.Open("");
}

// The locator resolves these spellings to one repository, so they share
// its per-repository limit.
TEST(LimitHandlerTest, AliasesOfOneRepositoryShareItsLimit) {
  LimitServer server({Entry(kExists, {.max_per_repo = 1})});
  std::optional<Error> first_out;
  auto first = server.Exists("a/b.git", first_out);
  ASSERT_TRUE(Eventually([&] { return server.gate.Entered("a/b.git") == 1; }));

  // Each spelling reduces to a/b.git once empty parts, "." and "x/.." are resolved and the leading
  // slash is dropped.
  const std::vector<std::string> aliases = {"a//b.git", "a/./b.git", "x/../a/b.git", "/a/b.git"};
  // Sized in advance because the threads keep references to the elements, which growing the vector
  // would invalidate.
  std::vector<std::optional<Error>> outs(aliases.size());
  std::vector<std::jthread> calls;
  for (size_t i = 0; i < aliases.size(); i++) calls.push_back(server.Exists(aliases[i], outs[i]));
  // All four aliases wait behind the one running call; with a limiter key per spelling they would
  // have entered.
  ASSERT_TRUE(Eventually([&] { return server.Queued("RepositoryExists") == aliases.size(); }));
  for (const std::string& alias : aliases) EXPECT_EQ(server.gate.Entered(alias), 0) << alias;

  server.gate.Open("a/b.git");
  // The gate works with the path as it was sent, so each spelling has to be opened under its own
  // name.
  for (const std::string& alias : aliases) server.gate.Open(alias);
  first.join();
  for (std::jthread& call : calls) call.join();
  EXPECT_FALSE(*first_out);
  for (const std::optional<Error>& out : outs) EXPECT_FALSE(*out);
}

TEST(LimitHandlerTest, DroppedCalls) {
  // The reason serves twice: it is the expected metric label, and it decides whether the test has
  // to fill the queue first.
  const struct {
    std::string name;
    config::ConcurrencyLimits limits;
    std::string message;
    std::string reason;
  } cases[] = {
      {"full queue", {.max_per_repo = 1, .max_queue_size = 1}, "maximum queue size reached", "max_size"},
      {"waited too long",
       {.max_per_repo = 1, .max_queue_wait = 50 * kMillisecond},
       "maximum time in concurrency queue reached",
       "max_time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LimitServer server({Entry(kExists, c.limits)});
    std::optional<Error> running, queued, dropped;
    auto first = server.Exists("a.git", running);
    ASSERT_TRUE(Eventually([&] { return server.gate.Entered("a.git") == 1; }));
    // Stays without a thread in the timeout case, where destroying it does nothing.
    std::jthread second;
    // With one call running and one waiting, a queue of size 1 is full and the third call is
    // refused at once. In the timeout case the dropped call itself waits in the queue, until its
    // 50 ms are over.
    if (c.reason == "max_size") {
      second = server.Exists("a.git", queued);
      ASSERT_TRUE(Eventually([&] { return server.Queued("RepositoryExists") == 1; }));
    }
    // Joining the temporary thread blocks until the call has been refused, so its result can be
    // read below.
    server.Exists("a.git", dropped).join();

    ASSERT_TRUE(*dropped);
    const status::Status st = status::Convert(*dropped);
    EXPECT_EQ(st.code(), codes::ResourceExhausted);
    EXPECT_EQ(st.message(), c.message);
    const auto details = st.Details();
    ASSERT_EQ(details.size(), 1);
    const auto* detail = dynamic_cast<const LimitError*>(details[0].get());
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->error_message(), c.message);
    EXPECT_TRUE(detail->has_retry_after());
    // The retry delay is present but zero, which a client can tell from an absent one; hence the
    // separate check that the field is set.
    EXPECT_EQ(detail->retry_after().seconds() + detail->retry_after().nanos(), 0);
    EXPECT_EQ(server.Metric("ostrel_requests_dropped_total",
                            {{"grpc_method", "RepositoryExists"}, {"reason", c.reason}, {"authenticated", "true"}}),
              1);
    // Still only the first call: neither the dropped call nor the waiting one has reached the
    // handler.
    EXPECT_EQ(server.gate.Entered("a.git"), 1);
    // Lets the running call and any queued one finish; their threads are joined as the loop body's
    // scope ends, before the server goes away.
    server.gate.Open("a.git");
  }
}

TEST(LimitHandlerTest, UnauthenticatedAndInternalClients) {
  config::Concurrency entry = Entry(kExists, {});  // no bound for authenticated calls
  // Only unauthenticated calls are bounded, so any call that has to queue in this test must have
  // been classed as unauthenticated.
  entry.unauthenticated.max_per_repo = 1;
  LimitServer server({entry});

  // Internal clients and named users pass unlimited, together.
  std::optional<Error> internal1, internal2, user;
  auto i1 = server.Exists("a.git", internal1, {"client_name", "wendex-fenwick"});
  auto i2 = server.Exists("a.git", internal2, {"client_name", "wendex-quorle"});
  auto u = server.Exists("a.git", user, {"client_name", "web", "username", "jane"});
  // All three are inside at the same moment, which a shared limit of 1 would prevent.
  ASSERT_TRUE(Eventually([&] { return server.gate.Entered("a.git") == 3; }));
  server.gate.Open("a.git");
  i1.join();
  i2.join();
  u.join();

  // Anonymous callers of other clients: one at a time.
  std::optional<Error> anon1, anon2;
  // These calls use another repository because the gate for a.git is already open and would no
  // longer hold anyone.
  auto x1 = server.Exists("b.git", anon1, {"client_name", "web"});
  ASSERT_TRUE(Eventually([&] { return server.gate.Entered("b.git") == 1; }));
  // A call without any client metadata shares the limiter of the anonymous "web" client, so it
  // queues behind that one.
  auto x2 = server.Exists("b.git", anon2);
  ASSERT_TRUE(Eventually([&] { return server.Queued("RepositoryExists", "false") == 1; }));
  EXPECT_EQ(server.gate.Entered("b.git"), 1);
  server.gate.Open("b.git");
  x1.join();
  x2.join();
  EXPECT_EQ(server.gate.Entered("b.git"), 2);
}

TEST(LimitHandlerTest, GlobalLimitSpansRepositories) {
  config::Concurrency entry = Entry(kExists, {});
  // No per-repository limit is set, so only the global limiter can hold back a call for another
  // repository.
  entry.global.max_concurrency = 1;
  LimitServer server({entry});
  std::optional<Error> a, b;
  auto first = server.Exists("a.git", a);
  ASSERT_TRUE(Eventually([&] { return server.gate.Entered("a.git") == 1; }));
  auto second = server.Exists("b.git", b);
  // The "true-global" label shows which limiter the call waits in; the per-repository one reports
  // under "true".
  ASSERT_TRUE(Eventually([&] { return server.Queued("RepositoryExists", "true-global") == 1; }));
  EXPECT_EQ(server.gate.Entered("b.git"), 0);
  server.gate.Open("a.git");
  server.gate.Open("b.git");
  first.join();
  second.join();
  EXPECT_EQ(server.gate.Entered("b.git"), 1);
}

TEST(LimitHandlerTest, AdaptiveLimitResizesRunningPools) {
  // Starts with one slot and may move between 1 and 4, so the later update to 2 is within the
  // range.
  LimitServer server({Entry(kExists, {.adaptive = true, .initial_limit = 1, .max_limit = 4, .min_limit = 1})});
  std::optional<Error> a1, a2;
  auto first = server.Exists("a.git", a1);
  ASSERT_TRUE(Eventually([&] { return server.gate.Entered("a.git") == 1; }));
  auto second = server.Exists("a.git", a2);
  ASSERT_TRUE(Eventually([&] { return server.Queued("RepositoryExists") == 1; }));
  // What the adaptive calculator does: the queued call gets the new slot.
  server.limits_.Authenticated.at(kExists)->Update(2);
  // The first call is still held at the gate, so the second can only have entered through the
  // added slot.
  ASSERT_TRUE(Eventually([&] { return server.gate.Entered("a.git") == 2; }));
  server.gate.Open("a.git");
}

TEST(LimitHandlerTest, ReplicateRepositoryDefault) {
  // No entries are configured, so any limit seen on this server is the built-in default for
  // ReplicateRepository.
  LimitServer server({});
  auto replicate = [&](const std::string& storage, std::optional<Error>& out) {
    return std::jthread([&server, storage, &out] {
      ReplicateRepositoryRequest req;
      req.mutable_repository()->set_storage_name(storage);
      req.mutable_repository()->set_relative_path("a.git");
      auto resp = RepositoryServiceClient(server.conn_).ReplicateRepository(Context(), req);
      out = resp ? Error() : resp.error();
    });
  };
  // One relative path on two storages shares the one slot.
  std::optional<Error> s1, s2;
  auto first = replicate("s1", s1);
  ASSERT_TRUE(Eventually([&] { return server.gate.Entered("s1:a.git") == 1; }));
  auto second = replicate("s2", s2);
  ASSERT_TRUE(Eventually([&] { return server.Queued("ReplicateRepository") == 1; }));
  // The limiter's key leaves out the storage, so the call for s2 waits although it names a
  // different one.
  EXPECT_EQ(server.gate.Entered("s2:a.git"), 0);
  server.gate.Open("s1:a.git");
  server.gate.Open("s2:a.git");
  first.join();
  second.join();
  EXPECT_FALSE(*s1);
  EXPECT_FALSE(*s2);

  // An entry replaces the default; a limit of 0 then limits nothing.
  LimitServer unlimited({Entry(kReplicateRepository, {})});
  // The limiter object is still there with a limit of 0; the configured entry does not remove it
  // from the map.
  EXPECT_NE(std::dynamic_pointer_cast<limiter::ConcurrencyLimiter>(
                unlimited.middleware_->methodLimiters.at(kReplicateRepository)),
            nullptr);
  EXPECT_EQ(unlimited.limits_.Authenticated.at(kReplicateRepository)->Current(), 0);
}

TEST(LimitHandlerTest, StreamHoldsSlotUntilItEnds) {
  LimitServer server({Entry(kReceivePack, {.max_per_repo = 1, .max_queue_size = 1})});
  SSHServiceClient client(server.conn_);
  // Opens a stream and sends only its first message, which names the repository and the gate. The
  // caller decides when to receive, so a queued stream does not block the test.
  auto open = [&](const std::string& name) {
    auto stream = client.SSHReceivePack(Context());
    EXPECT_TRUE(stream);
    SSHReceivePackRequest req;
    req.mutable_repository()->set_storage_name("default");
    req.mutable_repository()->set_relative_path("a.git");
    req.set_wx_id(name);
    EXPECT_FALSE(stream->Send(req));
    return std::move(*stream);
  };

  auto first = open("first");
  server.gate.Open("first");
  // An answer proves that the first stream is in its handler and holds the slot before the second
  // one is opened.
  ASSERT_TRUE(first.Recv());
  auto second = open("second");
  // Opened ahead of time so that only the limiter can hold the second stream back; its count
  // staying at 0 is then the limiter's doing.
  server.gate.Open("second");
  ASSERT_TRUE(Eventually([&] { return server.Queued("SSHReceivePack") == 1; }));

  // A third finds the queue full: its first receive is refused.
  auto third = open("third");
  // Sending succeeded even for the refused stream; the client learns of the refusal only when it
  // receives.
  auto refused = third.Recv();
  ASSERT_FALSE(refused);
  EXPECT_EQ(status::Code(refused.error()), codes::ResourceExhausted);
  EXPECT_EQ(status::Convert(refused.error()).message(), "maximum queue size reached");

  // The first stream keeps its slot while it runs, between messages too.
  for (int i = 0; i < 3; ++i) {
    // These messages name no repository: the slot belongs to the stream, not to the single
    // message.
    ASSERT_FALSE(first.Send(SSHReceivePackRequest()));
    ASSERT_TRUE(first.Recv());
  }
  EXPECT_EQ(server.gate.Entered("second"), 0);
  // Closing the sending side gives the handler ErrEOF, on which it returns success; the client
  // then sees ErrEOF as well.
  ASSERT_FALSE(first.CloseSend());
  ASSERT_TRUE(Is(first.Recv().error(), ErrEOF));

  // Its end lets the second one in.
  ASSERT_TRUE(second.Recv());
  EXPECT_EQ(server.gate.Entered("second"), 1);
  ASSERT_FALSE(second.CloseSend());
  ASSERT_TRUE(Is(second.Recv().error(), ErrEOF));
  // The slot went back before the call ended.
  EXPECT_EQ(server.Metric("ostrel_concurrency_limiting_in_progress", {{"grpc_method", "SSHReceivePack"}}), 0);
}

// A stream whose context does not end before the test does.
class OpenStream final : public rpc::ServerStream {
 public:
  const Context& context() const override { return ctx_; }
  // Reports success without touching the message, which is enough for the interceptor to see a
  // first message arrive.
  Error RecvMsg(google::protobuf::Message&) override { return Error(); }
  Error SendMsg(const google::protobuf::Message&) override { return Error(); }
  Error RecvFrame(grpc::ByteBuffer&) override { return Error(); }
  Error SendFrame(const grpc::ByteBuffer&) override { return Error(); }
  Error SetHeader(const metadata::MD&) override { return Error(); }
  Error SendHeader(const metadata::MD&) override { return Error(); }
  void SetTrailer(const metadata::MD&) override {}
  void AbortReceivesWith(const Context&) override {}

 private:
  Context ctx_;
};

// The thread holding a stream's slots ends when its handler returns, though
// the call's context may end only later: the next stream gets the slot at
// once, and nothing is left holding the middleware.
TEST(LimitHandlerTest, StreamSlotsGoBackWhenTheHandlerReturns) {
  config::Cfg cfg;
  // The short wait makes a slot that was not given back show up as an error on the second round
  // instead of a hanging test.
  cfg.concurrency = {Entry(kReceivePack, {.max_per_repo = 1, .max_queue_wait = 50 * kMillisecond})};
  ASSERT_FALSE(cfg.Sanitize());
  auto [limits, setup] = WithConcurrencyLimiters(cfg);
  // The key is fixed because this stream carries no request information from which a repository
  // could be found.
  std::shared_ptr<LimiterMiddleware> middleware = New(cfg, [](const Context&) { return std::string("a.git"); }, setup);
  const std::weak_ptr<LimiterMiddleware> weak = middleware;
  rpc::StreamServerInterceptor intercept = middleware->StreamInterceptor();
  // From here on only the interceptor keeps the middleware alive, so it has to own a reference of
  // its own.
  middleware.reset();

  OpenStream stream;
  const rpc::MethodInfo info{.full_method = kReceivePack, .client_stream = true, .server_stream = true};
  for (int call = 0; call < 2; ++call) {
    SCOPED_TRACE(call);
    // The handler has to receive a message, since the limiter takes a stream's slot at its first
    // receive. Both rounds use the same stream, whose context is still open when the second
    // begins.
    EXPECT_FALSE(intercept(stream, info, [](rpc::ServerStream& s) {
      SSHReceivePackRequest req;
      return s.RecvMsg(req);
    }));
  }
  // Drops the last intended owner. If a thread or callback from either round still held the
  // middleware, the weak pointer would not have expired.
  intercept = nullptr;
  EXPECT_TRUE(weak.expired());
}

TEST(LimitHandlerTest, StreamCancelledWhileQueued) {
  LimitServer server({Entry(kReceivePack, {.max_per_repo = 1})});
  SSHServiceClient client(server.conn_);
  SSHReceivePackRequest req;
  req.mutable_repository()->set_relative_path("a.git");
  auto first = client.SSHReceivePack(Context());
  req.set_wx_id("first");
  ASSERT_FALSE(first->Send(req));
  server.gate.Open("first");
  ASSERT_TRUE(first->Recv());

  // Only the second stream gets a context that can be cancelled, so the first keeps its slot
  // throughout.
  auto [ctx, cancel] = WithCancel(Context());
  auto second = client.SSHReceivePack(ctx);
  req.set_wx_id("second");
  ASSERT_FALSE(second->Send(req));
  ASSERT_TRUE(Eventually([&] { return server.Queued("SSHReceivePack") == 1; }));
  cancel();
  // The slot is still taken here, so the queue can only have emptied because the cancelled stream
  // left it.
  ASSERT_TRUE(Eventually([&] { return server.Queued("SSHReceivePack") == 0; }));
  EXPECT_EQ(server.gate.Entered("second"), 0);
  ASSERT_FALSE(first->CloseSend());
  ASSERT_TRUE(Is(first->Recv().error(), ErrEOF));
}

TEST(LimitHandlerTest, Limits) {
  // Covers each kind of limit in one entry; the next entry sets only an authenticated limit and an
  // unauthenticated global one, and the last sets nothing.
  config::Concurrency full = Entry("/a.S/Full", {.max_per_repo = 3, .max_queue_size = 7});
  full.global = {.adaptive = true, .initial_limit = 4, .max_limit = 8, .min_limit = 2};
  full.unauthenticated.max_concurrency = 2;
  full.unauthenticated.max_per_repo = 5;  // max_concurrency wins
  // Only max_per_repo is set at this level and it becomes the global limit of 6 below, so it
  // stands in when max_concurrency is unset.
  full.unauthenticated.global.max_per_repo = 6;
  config::Concurrency only_global = Entry("/a.S/OnlyUnauthenticatedGlobal", {.max_concurrency = 1});
  // The unauthenticated limit itself stays unset, yet it gets an entry of its own with limit 0
  // next to the global 9.
  only_global.unauthenticated.global.max_concurrency = 9;
  config::Cfg cfg;
  cfg.concurrency = {full, only_global, Entry("/a.S/Plain", {})};
  auto [limits, setup] = WithConcurrencyLimiters(cfg);

  // Turns each limit into "name current initial/max/min/backoff". The fixed limit of 3 gives "3
  // 3/0/0/0", with zeros for the adaptive settings, while the adaptive one gives "4 4/8/2/0.5".
  const auto describe = [](const LimitMap& map) {
    std::map<std::string, std::string> out;
    for (const auto& [rpc, limit] : map) {
      const limiter::AdaptiveSetting& s = limit->Setting();
      out[rpc] =
          Sprintf("%s %d %d/%d/%d/%v", limit->Name(), limit->Current(), s.Initial, s.Max, s.Min, s.BackoffFactor);
    }
    return out;
  };
  using M = std::map<std::string, std::string>;
  EXPECT_EQ(describe(limits.Authenticated),
            (M{{"/a.S/Full", "perRPC/a.S/Full 3 3/0/0/0"},
               {"/a.S/OnlyUnauthenticatedGlobal", "perRPC/a.S/OnlyUnauthenticatedGlobal 1 1/0/0/0"},
               {"/a.S/Plain", "perRPC/a.S/Plain 0 0/0/0/0"}}));
  // Only Full sets an authenticated global limit, so the other two have no entry here. The
  // back-off factor of 0.5 is not configured above; it is filled in when the limit is built.
  EXPECT_EQ(describe(limits.AuthenticatedGlobal), (M{{"/a.S/Full", "perRPC/a.S/Full-global 4 4/8/2/0.5"}}));
  EXPECT_EQ(describe(limits.Unauthenticated),
            (M{{"/a.S/Full", "perRPC/a.S/Full-unauthenticated 2 2/0/0/0"},
               {"/a.S/OnlyUnauthenticatedGlobal", "perRPC/a.S/OnlyUnauthenticatedGlobal-unauthenticated 0 0/0/0/0"}}));
  EXPECT_EQ(
      describe(limits.UnauthenticatedGlobal),
      (M{{"/a.S/Full", "perRPC/a.S/Full-unauthenticated-global 6 6/0/0/0"},
         {"/a.S/OnlyUnauthenticatedGlobal", "perRPC/a.S/OnlyUnauthenticatedGlobal-unauthenticated-global 9 9/0/0/0"}}));

  auto middleware = New(cfg, LimitConcurrencyByRepo, setup);
  EXPECT_EQ(middleware->methodLimiters.size(), 4);  // with the ReplicateRepository default
  // Plain has no unauthenticated limits and so no limiter here, which is what makes limiterFor
  // fall back to the authenticated one.
  EXPECT_EQ(middleware->methodLimitersUnauthenticated.size(), 2);
  // An unauthenticated call to an RPC without unauthenticated limits uses
  // the authenticated limiter; without request information it is not from
  // an internal client.
  EXPECT_EQ(middleware->limiterFor(Context(), "/a.S/Plain"), middleware->methodLimiters.at("/a.S/Plain"));
  EXPECT_EQ(middleware->limiterFor(Context(), "/a.S/Full"), middleware->methodLimitersUnauthenticated.at("/a.S/Full"));
  EXPECT_EQ(middleware->limiterFor(Context(), "/a.S/None"), nullptr);
  // Without request information there is no repository, and the empty key is the one that leaves a
  // call unlimited.
  EXPECT_EQ(LimitConcurrencyByRepo(Context()), "");
}

}  // namespace
}  // namespace ostrel::limithandler
