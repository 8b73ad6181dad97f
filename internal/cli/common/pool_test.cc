/*
 * Checks the pool client functions against a StubServer over a real Unix socket, comparing both
 * what they return and which requests arrived. The fixture gives each test a fresh stub and a
 * client connected to it, so the records start empty. The last test uses a bare server without the
 * internal service, to see how a refused call is reported.
 */
#include "internal/cli/common/pool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/cli/common/commontest/stub.h"
#include "internal/grpc/status/status.h"
#include "repository.ostrel.h"

namespace ostrel::common {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

ScanPoolMetadataResponse Member(std::string path, std::string pool, bool upstream = false) {
  ScanPoolMetadataResponse r;
  r.set_relative_path(std::move(path));
  r.set_pool_disk_path(std::move(pool));
  r.set_is_upstream(upstream);
  return r;
}

class PoolTest : public ::testing::Test {
 protected:
  commontest::StubServer stub_;
  // Dials stub_, so it must be declared after it; it is also destroyed first, while the stub still
  // serves.
  InternalOstrelClient client_{stub_.Dial()};
};

TEST_F(PoolTest, ScanCollectsEveryMemberOrNone) {
  stub_.scan["default"] = {Member("a.git", "pool.git"), Member("b.git", "pool.git", true)};
  auto members = ScanPoolMetadata(Context(), client_, "default");
  ASSERT_TRUE(members) << members.error().Message();
  EXPECT_THAT(*members, ElementsAre(PoolMember{"a.git", "pool.git", false}, PoolMember{"b.git", "pool.git", true}));
  EXPECT_EQ(stub_.received().scans.at(0).storage_name(), "default");

  // The two members set above are still there, so the client receives both before the error. The
  // result must be the failure alone, not a list of two.
  stub_.scanErrors["default"] = status::Errorf(codes::Internal, "walk failed");
  members = ScanPoolMetadata(Context(), client_, "default");
  ASSERT_FALSE(members);
  EXPECT_EQ(members.error().Message(), "scan pool metadata: receive: rpc error: code = Internal desc = walk failed");
}

TEST_F(PoolTest, UpstreamsAreAskedInBatchesOnlyTheFirstNamingTheStorage) {
  std::vector<std::string> pools;
  // Two full batches of 10000 and a rest of 5000, so both a full and a partial request are seen.
  for (int i = 0; i < 25000; ++i) pools.push_back("pool-" + std::to_string(i));
  // pool-7 is answered in the first response and pool-24999 in the last, which shows that the
  // responses are merged. pool-unasked has an upstream but is not among the paths, so it must not
  // appear in the result.
  stub_.upstreams = {{"pool-7", "up-7"}, {"pool-24999", "up-last"}, {"pool-unasked", "x"}};

  auto upstreams = ListPoolUpstreams(Context(), client_, "default", pools);
  ASSERT_TRUE(upstreams) << upstreams.error().Message();
  EXPECT_EQ(*upstreams, (std::map<std::string, std::string>{{"pool-7", "up-7"}, {"pool-24999", "up-last"}}));

  const auto requests = stub_.received().upstreamRequests;
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].pool_disk_paths_size(), 10000);
  EXPECT_EQ(requests[1].pool_disk_paths_size(), 10000);
  EXPECT_EQ(requests[2].pool_disk_paths_size(), 5000);
  EXPECT_EQ(requests[0].storage_name(), "default");
  EXPECT_EQ(requests[1].storage_name(), "");
  EXPECT_EQ(requests[2].storage_name(), "");
  // Index 4999 of the third batch is path 20000 + 4999 = 24999, so no path was lost or repeated at
  // the batch borders.
  EXPECT_EQ(requests[2].pool_disk_paths(4999), "pool-24999");
}

TEST_F(PoolTest, NoPathsSendNoRequest) {
  auto upstreams = ListPoolUpstreams(Context(), client_, "default", {});
  ASSERT_TRUE(upstreams) << upstreams.error().Message();
  EXPECT_TRUE(upstreams->empty());
  // The call still reaches the stub, but its stream ends without a request and so leaves no record
  // here.
  EXPECT_TRUE(stub_.received().upstreamRequests.empty());
}

TEST_F(PoolTest, StoreSendsOneMessagePerMember) {
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means that the call
  // succeeded.
  ASSERT_FALSE(StorePoolMetadata(Context(), client_, "default",
                                 {{"a.git", "pool.git", false}, {"b.git", "pool.git", true}}));
  const auto stored = stub_.received().stored;
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1].storage_name(), "default");
  EXPECT_EQ(stored[1].relative_path(), "b.git");
  EXPECT_EQ(stored[1].pool_disk_path(), "pool.git");
  EXPECT_TRUE(stored[1].is_upstream());

  // The stub reads all messages before it fails, so the error comes with the final reply. That is
  // why the text below says "close:" and not "send:".
  stub_.storeError = status::Errorf(codes::FailedPrecondition, "pool metadata store not configured");
  EXPECT_EQ(StorePoolMetadata(Context(), client_, "default", {{"a.git", "pool.git", false}}).Message(),
            "store pool metadata: close: rpc error: code = FailedPrecondition desc = pool metadata store not "
            "configured");
}

// A server that ends the call at once (one without the service, say) is
// reported with its status, not as a send that met the end of the stream.
TEST(PoolUnimplementedTest, RefusedCallsReportTheServersStatus) {
  // Only the repository service is registered, so calls to the internal service meet a server that
  // does not know them.
  rpc::Server server;
  RegisterRepositoryServiceServer(server, std::make_shared<RepositoryServiceServer>());
  testhelper::UnixServer serving(server);
  InternalOstrelClient client(serving.Dial());

  auto scanned = ScanPoolMetadata(Context(), client, "default");
  ASSERT_FALSE(scanned);
  EXPECT_THAT(scanned.error().Message(), HasSubstr("code = Unimplemented"));

  auto upstreams = ListPoolUpstreams(Context(), client, "default", {"pool.git"});
  ASSERT_FALSE(upstreams);
  EXPECT_THAT(upstreams.error().Message(), HasSubstr("code = Unimplemented"));

  // With 1000 messages the server has time to end the call while the client is still sending,
  // which leads through the EOF case of a send. Whether a send or the close meets the refusal
  // depends on timing, so only the status code is compared.
  std::vector<PoolMember> many(1000, PoolMember{"a.git", "pool.git", false});
  const Error stored = StorePoolMetadata(Context(), client, "default", many);
  EXPECT_THAT(stored.Message(), HasSubstr("code = Unimplemented"));
}

}  // namespace
}  // namespace ostrel::common
