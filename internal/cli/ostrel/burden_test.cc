/*
 * Drives both interceptors with small handlers that look into the burden monitor while they run.
 * Each case goes through the unary interceptor and then the stream one, all on the same monitor,
 * so an entry left behind would show up in the checks that follow. The log capture also spans all
 * cases and is counted once at the end.
 */
#include "internal/cli/ostrel/burden.h"

#include <gtest/gtest.h>

#include "internal/featureflag/featureflag.h"
#include "internal/grpc/metadata/metadata.h"
#include "internal/testhelper/log.h"
#include "ref.pb.h"

namespace ostrel::cli {
namespace {

// Sets the flag in outgoing metadata, as a client does, and turns that into the incoming metadata
// a server sees. The flag is also set when it is off, so no case rests on its default.
Context WithTracking(bool enabled) {
  return metadata::OutgoingToIncoming(
      featureflag::OutgoingCtxWithFeatureFlag(Context::Background(), featureflag::BurdenMonitorTrackCommands, enabled));
}

// A stream that carries little but a context: receives report the end of the stream at once, sends
// succeed and drop their data.
class FakeStream final : public rpc::ServerStream {
 public:
  explicit FakeStream(Context ctx) : ctx_(std::move(ctx)) {}
  const Context& context() const override { return ctx_; }
  Error RecvMsg(google::protobuf::Message&) override { return ErrEOF; }
  Error SendMsg(const google::protobuf::Message&) override { return Error(); }
  Error RecvFrame(grpc::ByteBuffer&) override { return ErrEOF; }
  Error SendFrame(const grpc::ByteBuffer&) override { return Error(); }
  Error SetHeader(const metadata::MD&) override { return Error(); }
  Error SendHeader(const metadata::MD&) override { return Error(); }
  void SetTrailer(const metadata::MD&) override {}
  void AbortReceivesWith(const Context&) override {}

 private:
  // Held by value, because context() hands out a reference that must stay valid as long as the
  // stream.
  Context ctx_;
};

// Starts a command in the context the handler got: it counts in the entry
// only when that context carries the entry. The entry's active commands.
int ActiveCommands(const burdenmonitor::BurdenMonitor& monitor, const Context& ctx) {
  // Only reports a start; no process is spawned, so the pid is an arbitrary number.
  burdenmonitor::NotifyCommandStarted(ctx, 4242, "git", Clock::now());
  auto entries = monitor.Entries();
  // Handlers run one at a time here, so the front entry is the one of the current call.
  return entries.empty() ? 0 : entries.front()->ActiveCommandCount();
}

TEST(BurdenMonitorInterceptorTest, TracksAccessorsWhileTheyRun) {
  const auto& registry = protoregistry::OstrelProtoPreregistered();
  const std::string accessor = "/ostrel.RefService/RefExists";
  const std::string mutator = "/ostrel.RefService/DeleteRefs";
  // Confirms the operation types that the table below relies on; with another type the expected
  // counts would be wrong.
  ASSERT_EQ(registry.LookupMethod(accessor)->Operation, protoregistry::OpAccessor);
  ASSERT_EQ(registry.LookupMethod(mutator)->Operation, protoregistry::OpMutator);

  auto logs = testhelper::LogCapture::New();
  auto monitor = std::make_shared<burdenmonitor::BurdenMonitor>(logs->Logger());
  auto unary = BurdenMonitorUnaryInterceptor(monitor, logs->Logger(), registry);
  auto stream = BurdenMonitorStreamInterceptor(monitor, logs->Logger(), registry);
  const Error failure = NewError("handler failed");

  struct Case {
    std::string method;
    bool flag;
    bool fails;
    // Also the expected number of active commands, since each handler reports one: it counts when
    // there is an entry and is lost when there is none.
    size_t entries_while_running;
  };
  const std::vector<Case> cases = {
      {accessor, true, false, 1}, {accessor, true, true, 1},  {accessor, false, false, 0},
      {mutator, true, false, 0},  {"/grpc.health.v1.Health/Check", true, false, 0},
      {"/ostrel.Nowhere/Nothing", true, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + (c.flag ? " tracked" : " untracked") + (c.fails ? " failing" : ""));
    rpc::MethodInfo info{c.method};

    // Neither 99 nor -1 can be observed by the handler, so a handler that is not called fails the
    // comparisons below.
    size_t seen = 99;
    int commands = -1;
    ostrel::RefExistsRequest req;
    auto result = unary(WithTracking(c.flag), req, info,
                        [&](const Context& ctx, const google::protobuf::Message&) -> Result<rpc::MessagePtr> {
                          seen = monitor->Entries().size();
                          commands = ActiveCommands(*monitor, ctx);
                          if (c.fails) return std::unexpected(failure);
                          return std::make_unique<ostrel::RefExistsResponse>();
                        });
    EXPECT_EQ(seen, c.entries_while_running);
    EXPECT_EQ(commands, static_cast<int>(c.entries_while_running));
    EXPECT_EQ(!result, c.fails);
    // Holds for the failing handler too: the entry goes away however the call ends.
    EXPECT_TRUE(monitor->Entries().empty());

    FakeStream fake(WithTracking(c.flag));
    seen = 99;
    commands = -1;
    Error err = stream(fake, info, [&](rpc::ServerStream& s) -> Error {
      seen = monitor->Entries().size();
      // Reads the context of the stream passed in, not of fake, because a tracked call gets a
      // wrapper with a context of its own.
      commands = ActiveCommands(*monitor, s.context());
      return c.fails ? failure : Error();
    });
    EXPECT_EQ(seen, c.entries_while_running);
    EXPECT_EQ(commands, static_cast<int>(c.entries_while_running));
    EXPECT_EQ(err == failure, c.fails);
    EXPECT_TRUE(monitor->Entries().empty());
  }
  // The unknown method is reported, health is not.
  EXPECT_EQ(logs->WithMessage("burden monitor unary interceptor: unable to lookup method info").size(), 1u);
  // Each interceptor met the unknown method in one case, hence one line under each prefix. The
  // size is exact, so a warning for the health method would make it 2.
  EXPECT_EQ(logs->WithMessage("burden monitor stream interceptor: unable to lookup method info").size(), 1u);
}

}  // namespace
}  // namespace ostrel::cli
