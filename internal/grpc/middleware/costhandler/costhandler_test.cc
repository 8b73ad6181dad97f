/*
 * Sends calls through a served CostServer and compares the cost trailer that comes back with
 * totals worked out by hand. Call drives a unary method as a raw stream, so status and trailer are
 * read alike for successful and failed calls. The Repository and SSH stubs take their behaviour
 * from a request field, and OfSize pads messages to an exact size, because one byte more than a
 * whole mebibyte raises the dynamic part. The last test calls the two cost functions directly.
 */
#include "internal/grpc/middleware/costhandler/costhandler.h"

#include <gtest/gtest.h>

#include "auth/auth.h"
#include "internal/grpc/grpcstats/grpcstats.h"
#include "internal/grpc/middleware/panichandler/panichandler.h"
#include "internal/grpc/rpc/server.h"
#include "internal/grpc/status/status.h"
#include "internal/ostrel/server/auth/auth.h"
#include "internal/testhelper/rpc.h"
#include "repository.ostrel.h"
#include "rpctest.ostrel.h"
#include "server.ostrel.h"
#include "ssh.ostrel.h"

namespace ostrel::costhandler {
namespace {

constexpr int64_t kMiB = 1 << 20;

class Server final : public ServerServiceServer {
 public:
  Result<ServerInfoResponse> ServerInfo(const Context&, const ServerInfoRequest&) override {
    return ServerInfoResponse();
  }
};

// The ref picks the outcome: "fail" is refused with FailedPrecondition, "crash" throws, and other
// refs succeed. The throw reaches the client as Internal, because the panic handler turns it into
// an error.
class Repository final : public RepositoryServiceServer {
 public:
  Result<WriteRefResponse> WriteRef(const Context&, const WriteRefRequest& req) override {
    if (req.ref() == "fail") return std::unexpected(status::Errorf(codes::FailedPrecondition, "refused"));
    if (req.ref() == "crash") throw std::runtime_error("crashed");
    return WriteRefResponse();
  }
};

// Answers each chunk with a chunk of the size the request asks for.
class SSH final : public SSHServiceServer {
 public:
  Error SSHReceivePack(rpc::ServerReaderWriter<SSHReceivePackRequest, SSHReceivePackResponse>& stream) override {
    for (;;) {
      auto req = stream.Recv();
      if (!req) return Is(req.error(), ErrEOF) ? Error() : req.error();
      SSHReceivePackResponse resp;
      // Here wx_id carries a byte count in decimal; std::stoul throws when the text does not start
      // with a number.
      resp.set_stdout(std::string(std::stoul(req->wx_id()), 'o'));
      if (Error err = stream.Send(resp)) return err;
    }
  }
};

// A message of exactly `size` bytes, grown through one of its byte fields.
template <typename M, typename Set>
M OfSize(int64_t size, Set set, M msg = M()) {
  // The field's tag, its length prefix and fields set beforehand use up part of the size, so the
  // text has to be shorter than that. The search starts 16 below: for 100 it tries 84 to 100, for
  // 10 it starts at 0.
  for (int64_t n = std::max<int64_t>(0, size - 16); n <= size; ++n) {
    set(msg, std::string(static_cast<size_t>(n), 'x'));
    if (static_cast<int64_t>(msg.ByteSizeLong()) == size) return msg;
  }
  // Some sizes cannot be met: when the text grows from 127 to 128 bytes its length prefix grows
  // from one byte to two, so the total jumps by two. More than 16 bytes of overhead also end here.
  ADD_FAILURE() << "no message of " << size << " bytes";
  return msg;
}

// Cost, limiting-side authentication and crash recovery as the server
// chains them, over the payload counters.
class CostServer {
 public:
  CostServer() {
    auth::Config cfg;
    cfg.token = "secret";
    rpc::ServerOptions opts;
    opts.stats_handlers.push_back(std::make_shared<grpcstats::PayloadBytes>());
    // The order matters. Authentication comes first, so a call it refuses never reaches the cost
    // interceptor and gets no trailer; the panic handler comes last, so a throw has become an
    // ordinary error before the cost interceptor sees the result.
    opts.unary_interceptors = {auth::UnaryServerInterceptor(cfg), UnaryInterceptor(),
                               panichandler::UnaryPanicHandler(log::Logger())};
    opts.stream_interceptors = {auth::StreamServerInterceptor(cfg), StreamInterceptor(),
                                panichandler::StreamPanicHandler(log::Logger())};
    server_ = std::make_unique<rpc::Server>(std::move(opts));
    RegisterServerServiceServer(*server_, std::make_shared<Server>());
    RegisterRepositoryServiceServer(*server_, std::make_shared<Repository>());
    RegisterSSHServiceServer(*server_, std::make_shared<SSH>());
    rpctest::RegisterTestServiceServer(*server_, std::make_shared<rpctest::TestServiceServer>());
    serving_ = std::make_unique<testhelper::UnixServer>(*server_);
  }

  std::shared_ptr<rpc::ClientConn> Dial(const std::string& secret = "secret") {
    rpc::DialOptions opts;
    opts.per_rpc_credentials.push_back(auth::RPCCredentialsV2(secret));
    return serving_->Dial(std::move(opts));
  }

  // A unary call's status and its cost trailer ("" when there is none).
  std::pair<codes::Code, std::string> Call(const std::string& method, const google::protobuf::Message& req,
                                           const std::string& secret = "secret") {
    auto stream = Dial(secret)->NewStream(Context(), rpc::StreamDesc{}, method);
    EXPECT_TRUE(stream);
    // A call refused at once may have ended before its request goes out.
    const Error sent = (*stream)->SendMsg(req);
    EXPECT_TRUE(!sent || Is(sent, ErrEOF)) << sent.Message();
    EXPECT_FALSE((*stream)->CloseSend());
    std::unique_ptr<google::protobuf::Message> resp(req.New());
    // The trailer comes with the end of the call, so reading goes on past the response until an
    // error appears; ErrEOF is the normal end and is reported as OK.
    Error err = (*stream)->RecvMsg(*resp);
    while (!err) err = (*stream)->RecvMsg(*resp);
    const auto cost = (*stream)->Trailer().Get(kCostTrailer);
    return {Is(err, ErrEOF) ? codes::OK : status::Code(err), cost.empty() ? "" : cost.front()};
  }

 private:
  // Declared before serving_, which is built on it: members are destroyed in reverse order, so
  // serving ends while the server still exists.
  std::unique_ptr<rpc::Server> server_;
  std::unique_ptr<testhelper::UnixServer> serving_;
};

TEST(CostHandlerTest, UnaryCalls) {
  CostServer server;
  const auto write_ref = [](int64_t size, const std::string& ref = "") {
    WriteRefRequest req;
    req.set_ref(ref);
    return OfSize(size, [](WriteRefRequest& m, std::string s) { m.set_revision(std::move(s)); }, req);
  };
  // WriteRef costs 5 as a mutator. Exactly one MiB adds 1 and gives 6, one byte more starts a
  // second MiB and gives 7, and a request of 100 bytes also counts as one. The unknown method is 1
  // plus 1 for its 10 bytes; an empty request adds nothing.
  const struct {
    std::string name, method;
    std::unique_ptr<google::protobuf::Message> req;
    codes::Code code;
    std::string cost;
  } cases[] = {
      {"free method, empty request", "/ostrel.ServerService/ServerInfo", std::make_unique<ServerInfoRequest>(),
       codes::OK, "0"},
      {"mutator, exactly one MiB", "/ostrel.RepositoryService/WriteRef", std::make_unique<WriteRefRequest>(write_ref(kMiB)),
       codes::OK, "6"},
      {"mutator, one byte more", "/ostrel.RepositoryService/WriteRef",
       std::make_unique<WriteRefRequest>(write_ref(kMiB + 1)), codes::OK, "7"},
      {"failing call", "/ostrel.RepositoryService/WriteRef", std::make_unique<WriteRefRequest>(write_ref(100, "fail")),
       codes::FailedPrecondition, "6"},
      {"crashing call", "/ostrel.RepositoryService/WriteRef",
       std::make_unique<WriteRefRequest>(write_ref(100, "crash")), codes::Internal, "6"},
      {"method the registry does not know", "/ostrel.rpctest.TestService/Unary",
       std::make_unique<rpctest::Request>(OfSize<rpctest::Request>(10, [](rpctest::Request& m, std::string s) { m.set_text(std::move(s)); })), codes::Unimplemented, "2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(server.Call(c.method, *c.req), std::pair(c.code, c.cost));
  }
  // A call refused before it gets here has no cost.
  EXPECT_EQ(server.Call("/ostrel.ServerService/ServerInfo", ServerInfoRequest(), "wrong"),
            std::pair(codes::PermissionDenied, std::string()));
}

TEST(CostHandlerTest, StreamsCountEveryMessage) {
  CostServer server;
  SSHServiceClient client(server.Dial());
  auto stream = client.SSHReceivePack(Context());
  ASSERT_TRUE(stream);
  // Five requests of one MiB each, each answered by one MiB: 10 MiB in all.
  SSHReceivePackResponse resp_of_one_mib = OfSize<SSHReceivePackResponse>(
      kMiB, [](SSHReceivePackResponse& m, std::string s) { m.set_stdout(std::move(s)); });
  for (int i = 0; i < 5; ++i) {
    SSHReceivePackRequest req;
    // The handler needs the length of the text, not of the message: that many bytes in stdout make
    // a response of one MiB. These digits count towards the request too, so OfSize pads a request
    // that already holds them.
    req.set_wx_id(std::to_string(resp_of_one_mib.stdout().size()));
    ASSERT_FALSE(stream->Send(OfSize(kMiB, [](SSHReceivePackRequest& m, std::string s) { m.set_stdin(std::move(s)); }, req)));
    auto resp = stream->Recv();
    ASSERT_TRUE(resp);
    ASSERT_EQ(static_cast<int64_t>(resp->ByteSizeLong()), kMiB);
  }
  ASSERT_FALSE(stream->CloseSend());
  auto end = stream->Recv();
  ASSERT_FALSE(end);
  ASSERT_TRUE(Is(end.error(), ErrEOF));
  // The ten mebibytes moved make a dynamic part of 10; the other 10 are the static cost of this
  // method.
  EXPECT_EQ(stream->stream().Trailer().Get(kCostTrailer), std::vector<std::string>{"20"});
}

TEST(CostHandlerTest, StaticCosts) {
  EXPECT_EQ(staticCostForMethod("/ostrel.SSHService/SSHUploadPack"), 10);
  EXPECT_EQ(staticCostForMethod("/ostrel.RefService/FindDefaultBranchName"), 1);
  EXPECT_EQ(staticCostForMethod("/ostrel.RepositoryService/WriteRef"), 5);                // mutator
  EXPECT_EQ(staticCostForMethod("/ostrel.RepositoryService/OptimizeRepository"), 3);      // maintenance
  EXPECT_EQ(staticCostForMethod("/ostrel.RefService/FindAllBranches"), 1);                // accessor
  EXPECT_EQ(staticCostForMethod("/no.Such/Method"), 1);
  EXPECT_EQ(dynamicCostFromContext(Context()), 0);
}

}  // namespace
}  // namespace ostrel::costhandler
