// The generated glue of the schema's services and the standard health
// service, served through the runtime.
#include <gtest/gtest.h>

#include "blob.ostrel.h"
#include "commit.ostrel.h"
#include "internal/grpc/health/health.h"
#include "internal/testhelper/rpc.h"
#include "ref.ostrel.h"
#include "repository.ostrel.h"

namespace ostrel::rpc {
namespace {

using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;

// Each service is registered with an instance of its generated base class, so a call gets the
// base's own answer, an Unimplemented status that names the method. The calls cover both ways in
// which such an error can reach a client.
TEST(GlueTest, ServicesWithoutImplementationsAnswerUnimplemented) {
  Server server;
  RegisterBlobServiceServer(server, std::make_shared<BlobServiceServer>());
  RegisterRefServiceServer(server, std::make_shared<RefServiceServer>());
  RegisterCommitServiceServer(server, std::make_shared<CommitServiceServer>());
  RegisterRepositoryServiceServer(server, std::make_shared<RepositoryServiceServer>());
  // One term for each service in the order registered above, 87 in all; the 7 are the blob methods
  // that ServiceDescriptionsFollowTheSchema lists. Adding a method to a schema means raising its
  // term.
  EXPECT_EQ(server.Methods().size(), 7u + 16u + 22u + 42u);
  testhelper::UnixServer serving(server);
  auto conn = serving.Dial();

  // GetBlob streams its answers, so opening the call succeeds and the server's status comes out of
  // the first Recv.
  auto blobs = BlobServiceClient(conn).GetBlob(Context(), GetBlobRequest());
  ASSERT_TRUE(blobs);
  auto blob = blobs->Recv();
  ASSERT_FALSE(blob);
  EXPECT_EQ(status::Code(blob.error()), codes::Unimplemented);
  EXPECT_EQ(status::Convert(blob.error()).message(), "method GetBlob not implemented");

  // FindRefsByOID has a single answer, so the call itself returns the error.
  auto refs = RefServiceClient(conn).FindRefsByOID(Context(), FindRefsByOIDRequest());
  ASSERT_FALSE(refs);
  EXPECT_EQ(status::Convert(refs.error()).message(), "method FindRefsByOID not implemented");

  auto exists = RepositoryServiceClient(conn).RepositoryExists(Context(), RepositoryExistsRequest());
  ASSERT_FALSE(exists);
  EXPECT_EQ(status::Convert(exists.error()).message(), "method RepositoryExists not implemented");
}

TEST(GlueTest, ServiceDescriptionsFollowTheSchema) {
  const ServiceDesc& blob = BlobService_ServiceDesc();
  EXPECT_EQ(blob.service_name, "ostrel.BlobService");
  EXPECT_EQ(blob.metadata, "blob.proto");
  std::vector<std::string> names;
  // Names are gathered in the order of the description, and the vector comparison below also fails
  // when the methods are merely reordered.
  for (const MethodDesc& m : blob.methods) {
    names.push_back(m.name);
    EXPECT_TRUE(m.server_stream && !m.client_stream) << m.name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"GetBlob", "GetBlobs", "ListBlobs", "ListAllBlobs", "GetLFSPointers",
                                             "ListLFSPointers", "ListAllLFSPointers"}));
  // EXPECT_STREQ compares the characters; EXPECT_EQ on two C strings would compare their
  // addresses.
  EXPECT_STREQ(RefService_FindTag_FullMethodName, "/ostrel.RefService/FindTag");
}

TEST(HealthTest, CheckAndWatch) {
  // Kept in a shared pointer because the test changes its state through Shutdown while the server
  // is answering from it.
  auto health = std::make_shared<health::Server>();
  Server server;
  grpc::health::v1::RegisterHealthServer(server, health);
  testhelper::UnixServer serving(server);
  grpc::health::v1::HealthClient client(serving.Dial());

  // A request with no service name asks for the health of the server as a whole; a name the health
  // server does not know gives NotFound.
  auto overall = client.Check(Context(), HealthCheckRequest());
  ASSERT_TRUE(overall);
  EXPECT_EQ(overall->status(), HealthCheckResponse::SERVING);
  HealthCheckRequest unknown;
  unknown.set_service("ostrel.Nothing");
  auto missing = client.Check(Context(), unknown);
  ASSERT_FALSE(missing);
  EXPECT_EQ(status::Code(missing.error()), codes::NotFound);

  // A watch stays open to report later changes, so the test needs a context it can cancel to end
  // it.
  auto [ctx, cancel] = WithCancel(Context());
  auto watch = client.Watch(ctx, HealthCheckRequest());
  ASSERT_TRUE(watch);
  auto first = watch->Recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status(), HealthCheckResponse::SERVING);
  // Called after the first answer was read: an earlier shutdown could make NOT_SERVING the first
  // state the watch reports.
  health->Shutdown();
  auto second = watch->Recv();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status(), HealthCheckResponse::NOT_SERVING);
  cancel();
}

}  // namespace
}  // namespace ostrel::rpc
