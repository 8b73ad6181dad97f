/*
 * Tests the metadata handling first by passing contexts directly between ClientContext and
 * ServerContext, then with a running server and a client connected to it. Receive plays the
 * network in the direct tests by turning outgoing metadata into incoming. In the last test Echo
 * puts what its context holds into the response, so one string shows what the handler saw, and a
 * raw stream gives access to the response header.
 */
#include "corvik/correlation/grpc/grpc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvik/correlation/correlation.h"
#include "internal/grpc/rpc/server.h"
#include "internal/testhelper/rpc.h"
#include "rpctest.ostrel.h"

namespace ostrel::grpccorrelation {
namespace {

using ::testing::ElementsAre;

// What a server receives from a call made with ctx.
Context Receive(const Context& ctx) {
  // Null when nothing was added to ctx; the server then gets empty metadata rather than none.
  const metadata::MD* sent = metadata::FromOutgoingContext(ctx);
  return metadata::NewIncomingContext(Context(), sent ? *sent : metadata::MD());
}

TEST(GrpcCorrelationTest, RoundTripThroughMetadata) {
  const Context client = correlation::ContextWithCorrelation(Context(), "01ARZ3NDEKTSV4RRFFQ69G5FAV");
  const Context outgoing = ClientContext(client, ClientOptions{"ostrel-hooks"});
  const metadata::MD* sent = metadata::FromOutgoingContext(outgoing);
  ASSERT_NE(sent, nullptr);
  // The mixed-case key finds the value stored under the lower-case constant, so the lookup ignores
  // case.
  EXPECT_THAT(sent->Get("X-Wendex-Correlation-ID"), ElementsAre("01ARZ3NDEKTSV4RRFFQ69G5FAV"));
  EXPECT_THAT(sent->Get("x-wendex-client-name"), ElementsAre("ostrel-hooks"));

  // No response header is needed, since reverse propagation is off by default.
  const Context server = ServerContext(Receive(outgoing), ServerOptions{}, nullptr);
  EXPECT_EQ(correlation::ExtractFromContext(server), "01ARZ3NDEKTSV4RRFFQ69G5FAV");
  EXPECT_EQ(correlation::ExtractClientNameFromContext(server), "ostrel-hooks");
  // The caller's context is left as it was.
  EXPECT_EQ(metadata::FromOutgoingContext(client), nullptr);
}

TEST(GrpcCorrelationTest, Server) {
  // No metadata: a fresh ID.
  const Context fresh = ServerContext(Context(), ServerOptions{}, nullptr);
  EXPECT_EQ(correlation::ExtractFromContext(fresh).size(), 26u);

  // The first of two values wins; any form is taken unchanged.
  const std::string long_id(300, 'x');
  const Context twice = metadata::NewIncomingContext(
      Context(), metadata::MD::Pairs({kMetadataCorrelationKey, long_id, kMetadataCorrelationKey, "second"}));
  EXPECT_EQ(correlation::ExtractFromContext(ServerContext(twice, ServerOptions{}, nullptr)), long_id);

  // Propagation off: a new ID, but the client name is still taken.
  const Context named = metadata::NewIncomingContext(
      Context(), metadata::MD::Pairs({kMetadataCorrelationKey, "incoming", kMetadataClientNameKey, "rails"}));
  metadata::MD header;
  // Propagation is off and reverse propagation on: the header must hold the new ID, not the
  // incoming one.
  const Context off = ServerContext(named, ServerOptions{false, true}, &header);
  const std::string id = correlation::ExtractFromContext(off);
  EXPECT_NE(id, "incoming");
  EXPECT_EQ(correlation::ExtractClientNameFromContext(off), "rails");
  EXPECT_THAT(header.Get(kMetadataCorrelationKey), ElementsAre(id));
}

TEST(GrpcCorrelationTest, ClientWithoutID) {
  // With neither an ID nor a name nothing is appended, so no outgoing metadata comes into being.
  EXPECT_EQ(metadata::FromOutgoingContext(ClientContext(Context(), ClientOptions{})), nullptr);
  const Context named = ClientContext(Context(), ClientOptions{"name"});
  const metadata::MD* sent = metadata::FromOutgoingContext(named);
  ASSERT_NE(sent, nullptr);
  EXPECT_TRUE(sent->Get(kMetadataCorrelationKey).empty());
  EXPECT_THAT(sent->Get(kMetadataClientNameKey), ElementsAre("name"));

  // Values are appended to what the context already sends.
  const Context ctx = correlation::ContextWithCorrelation(
      metadata::AppendToOutgoingContext(Context(), {kMetadataCorrelationKey, "earlier"}), "mine");
  const Context appended = ClientContext(ctx, ClientOptions{});
  // The earlier value stays in front, so ServerContext, which reads the first one, would take it
  // over this context's ID.
  EXPECT_THAT(metadata::FromOutgoingContext(appended)->Get(kMetadataCorrelationKey), ElementsAre("earlier", "mine"));
}

// Answers with the correlation ID and client name of the call.
class Echo final : public rpctest::TestServiceServer {
 public:
  Result<rpctest::Response> Unary(const Context& ctx, const rpctest::Request&) override {
    rpctest::Response resp;
    resp.set_text(correlation::ExtractFromContext(ctx) + "|" + correlation::ExtractClientNameFromContext(ctx));
    return resp;
  }
};

TEST(GrpcCorrelationTest, InterceptorsCarryTheIDAcrossACall) {
  rpc::ServerOptions server_opts;
  server_opts.unary_interceptors.push_back(UnaryServerCorrelationInterceptor(ServerOptions{true, true}));
  rpc::Server server(std::move(server_opts));
  rpctest::RegisterTestServiceServer(server, std::make_shared<Echo>());
  testhelper::UnixServer serving(server);
  rpc::DialOptions dial;
  dial.unary_interceptors.push_back(UnaryClientCorrelationInterceptor(ClientOptions{"ostrel-hooks"}));
  auto conn = serving.Dial(std::move(dial));

  // The client interceptor adds both values and the server interceptor reads them back before Echo
  // runs.
  auto resp = rpctest::TestServiceClient(conn).Unary(correlation::ContextWithCorrelation(Context(), "abc"),
                                                     rpctest::Request());
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->text(), "abc|ostrel-hooks");

  // Without an ID the server makes one, and sends it back in the header.
  auto stream = conn->NewStream(Context(), rpc::StreamDesc{}, rpctest::TestService_Unary_FullMethodName);
  ASSERT_TRUE(stream);
  // Error converts to true on failure, so ASSERT_FALSE means the step succeeded. One request and
  // then CloseSend is what a unary method expects from its client.
  ASSERT_FALSE((*stream)->SendMsg(rpctest::Request()));
  ASSERT_FALSE((*stream)->CloseSend());
  rpctest::Response fresh;
  ASSERT_FALSE((*stream)->RecvMsg(fresh));
  // Echo joins ID and client name with '|', so the ID is the part before it.
  const std::string id = fresh.text().substr(0, fresh.text().find('|'));
  EXPECT_EQ(id.size(), 26u);
  // A match with the body shows that header and handler got the same new ID.
  EXPECT_THAT((*stream)->Header().Get(kMetadataCorrelationKey), ElementsAre(id));
}

}  // namespace
}  // namespace ostrel::grpccorrelation
