/*
 * Checks OstrelNodes against two real servers: both must answer a gRPC health check, stop
 * answering once stopped or killed, and answer again after Continue or Restart. Serves judges each
 * step over a connection dialled for that call alone, so no step leans on an earlier connection.
 */
#include "internal/kestrane/kestranetest/kestranetest.h"

#include <gtest/gtest.h>

#include "auth/auth.h"
#include "grpc/health/v1/health.ostrel.h"

namespace ostrel::kestrane::kestranetest {
namespace {

// Whether the server at address answers a health check within a second.
bool Serves(const std::string& address, const std::string& token) {
  rpc::DialOptions opts;
  if (!token.empty()) opts.per_rpc_credentials.push_back(auth::RPCCredentialsV2(token));
  auto conn = rpc::ClientConn::Dial(address, opts);
  if (!conn) return false;
  auto [ctx, cancel] = WithTimeout(Context::Background(), kSecond);
  auto reply = grpc::health::v1::HealthClient(*conn).Check(ctx, {});
  cancel();
  // A failed call, such as one that outlives the second, counts as not serving, just like a failed
  // dial.
  return reply.has_value() && reply->status() == grpc::health::v1::HealthCheckResponse::SERVING;
}

TEST(OstrelNodesTest, ServersBehindAVirtualStorageCanBeKilledStoppedAndRestarted) {
  OstrelNodes nodes({.count = 2, .token = "secret", .tcp = true});
  const config::VirtualStorage vs = nodes.VirtualStorage("vs");
  // ASSERT, because the lines below index both nodes.
  ASSERT_EQ(vs.nodes.size(), 2u);
  EXPECT_EQ(vs.nodes[0].storage, "ostrel-1");
  EXPECT_EQ(vs.nodes[1].storage, "ostrel-2");
  EXPECT_EQ(vs.nodes[1].token, "secret");
  for (const config::Node& node : vs.nodes) {
    EXPECT_TRUE(node.address.starts_with("tcp://127.0.0.1:")) << node.address;
    EXPECT_TRUE(Serves(node.address, node.token)) << node.address;
  }

  nodes[0].Stop();
  EXPECT_FALSE(Serves(vs.nodes[0].address, "secret"));
  nodes[0].Continue();
  EXPECT_TRUE(Serves(vs.nodes[0].address, "secret"));

  nodes[1].Kill();
  EXPECT_FALSE(nodes[1].running());
  EXPECT_FALSE(Serves(vs.nodes[1].address, "secret"));
  nodes[1].Restart();
  // vs was taken before the kill, so this also demands that a restarted server keeps its address.
  EXPECT_TRUE(Serves(vs.nodes[1].address, "secret"));
  EXPECT_TRUE(Serves(nodes[1].address(), "secret"));

  // Stopped servers are killed on the way out.
  nodes[0].Stop();
}

}  // namespace
}  // namespace ostrel::kestrane::kestranetest
