#include "corvik/correlation/grpc/grpc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvik/correlation/correlation.h"

namespace ostrel::grpccorrelation {
namespace {

using ::testing::ElementsAre;

// What a server receives from a call made with ctx.
Context Receive(const Context& ctx) {
  const metadata::MD* sent = metadata::FromOutgoingContext(ctx);
  return metadata::NewIncomingContext(Context(), sent ? *sent : metadata::MD());
}

TEST(GrpcCorrelationTest, RoundTripThroughMetadata) {
  const Context client = correlation::ContextWithCorrelation(Context(), "01ARZ3NDEKTSV4RRFFQ69G5FAV");
  const Context outgoing = ClientContext(client, ClientOptions{"ostrel-hooks"});
  const metadata::MD* sent = metadata::FromOutgoingContext(outgoing);
  ASSERT_NE(sent, nullptr);
  EXPECT_THAT(sent->Get("X-Wendex-Correlation-ID"), ElementsAre("01ARZ3NDEKTSV4RRFFQ69G5FAV"));
  EXPECT_THAT(sent->Get("x-wendex-client-name"), ElementsAre("ostrel-hooks"));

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
  const Context off = ServerContext(named, ServerOptions{false, true}, &header);
  const std::string id = correlation::ExtractFromContext(off);
  EXPECT_NE(id, "incoming");
  EXPECT_EQ(correlation::ExtractClientNameFromContext(off), "rails");
  EXPECT_THAT(header.Get(kMetadataCorrelationKey), ElementsAre(id));
}

TEST(GrpcCorrelationTest, ClientWithoutID) {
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
  EXPECT_THAT(metadata::FromOutgoingContext(appended)->Get(kMetadataCorrelationKey), ElementsAre("earlier", "mine"));
}

}  // namespace
}  // namespace ostrel::grpccorrelation
