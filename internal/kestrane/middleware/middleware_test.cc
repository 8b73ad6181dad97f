/*
 * Runs the method-type interceptors directly, without a server, over a table of methods. For each
 * case the three counters are read, the unary or stream interceptor is called with a handler that
 * fails, and the counters are read again. The counters are shared by the whole process, so the
 * checks compare differences and not totals. The stream error handler is not exercised here.
 */
#include "internal/kestrane/middleware/middleware.h"

#include <google/protobuf/empty.pb.h>
#include <gtest/gtest.h>

#include "internal/base/io.h"

#include "internal/kestrane/metrics/metrics.h"

namespace ostrel::kestrane::middleware {
namespace {

// A stream no handler here touches.
class IdleStream final : public rpc::ServerStream {
public:
  // The context is a plain default one, and the receives report the end of the stream at once, so
  // a handler that did read would not block.
  const Context &context() const override { return ctx_; }
  Error RecvMsg(google::protobuf::Message &) override { return ErrEOF; }
  Error SendMsg(const google::protobuf::Message &) override { return Error(); }
  Error RecvFrame(grpc::ByteBuffer &) override { return ErrEOF; }
  Error SendFrame(const grpc::ByteBuffer &) override { return Error(); }
  Error SetHeader(const metadata::MD &) override { return Error(); }
  Error SendHeader(const metadata::MD &) override { return Error(); }
  void SetTrailer(const metadata::MD &) override {}
  void AbortReceivesWith(const Context &) override {}

private:
  Context ctx_;
};

// Add returns the existing counter for a label set or makes one at zero, so reading a type that
// was not counted yet gives 0.
double Count(const std::string &type) {
  return metrics::MethodTypeCounter().Add({{"method_type", type}}).Value();
}

TEST(MethodTypeTest, CountsProxiedCallsByOperationAndNothingElse) {
  const auto &registry = protoregistry::OstrelProtoPreregistered();
  // One interceptor of each kind serves the whole table.
  auto unary = MethodTypeUnaryInterceptor(registry, log::Logger());
  auto stream = MethodTypeStreamInterceptor(registry, log::Logger());

  const struct {
    std::string method;
    bool streaming;
    std::string counted; // empty: counted nowhere
  } cases[] = {
      {"/ostrel.RefService/FindAllBranches", true, "accessor"},
      {"/ostrel.RepositoryService/RepositoryExists", false, "accessor"},
      {"/ostrel.RepositoryService/WriteRef", false, "mutator"},
      {"/ostrel.OperationService/UserCommitFiles", true, "mutator"},
      {"/ostrel.RepositoryService/OptimizeRepository", false, "maintenance"},
      {"/ostrel.ServerService/ServerInfo", false,
       ""}, // answered by the router itself
      {"/ostrel.NoService/Nothing", true, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.method);
    std::map<std::string, double> before;
    for (const std::string t : {"accessor", "mutator", "maintenance"})
      before[t] = Count(t);
    rpc::MethodInfo info{.full_method = c.method,
                         .client_stream = c.streaming,
                         .server_stream = c.streaming};
    // Set by the handler, this shows that methods left uncounted, such as ServerInfo and the
    // unknown one, are still passed on.
    bool ran = false;
    IdleStream idle;
    if (c.streaming) {
      // A failing handler checks two things at once: its error comes back unchanged, and the call
      // is counted all the same.
      const Error want = NewError("handler failed");
      const Error got = stream(idle, info, [&](rpc::ServerStream &) {
        ran = true;
        return want;
      });
      EXPECT_EQ(got, want);
    } else {
      auto got = unary(Context(), google::protobuf::Empty(), info,
                       [&](const Context &, const google::protobuf::Message &)
                           -> Result<rpc::MessagePtr> {
                         ran = true;
                         return std::unexpected(NewError("handler failed"));
                       });
      EXPECT_FALSE(got);
    }
    EXPECT_TRUE(ran);
    for (const std::string t : {"accessor", "mutator", "maintenance"}) {
      // All three types are compared, so a call counted under a wrong type fails too. For WriteRef
      // the differences must be accessor 0, mutator 1, maintenance 0; for ServerInfo they are all
      // 0.
      EXPECT_EQ(Count(t) - before[t], t == c.counted ? 1 : 0) << t;
    }
  }
}

} // namespace
} // namespace ostrel::kestrane::middleware
