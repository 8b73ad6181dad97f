/*
 * Checks the default client configuration as text, as a built message and by its effect on real
 * calls. The first test parses the JSON and compares the RPCs it names with fixed counts, so a
 * schema change that adds or reclassifies an accessor has to update the table here. FixtureFiles
 * builds small schema files at run time for cases the real schema does not contain. The last test
 * dials a server that answers Unavailable and counts the attempts that reach it.
 */
#include "internal/grpc/client/service_config.h"

#include <google/protobuf/descriptor.pb.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>

#include "lint.pb.h"
#include "internal/grpc/client/serving_test.h"
#include "internal/testhelper/rpc.h"
#include "ref.ostrel.h"

namespace ostrel::client {
namespace {

using nlohmann::json;

TEST(DefaultServiceConfigJSON, RoundRobinAndRetriesOfAccessorsOnly) {
  const json config = json::parse(DefaultServiceConfigJSON());

  EXPECT_EQ(config["loadBalancingConfig"], json::parse(R"([{"round_robin": {}}])"));
  // One entry carries the whole list of names, so all the accessors share a single retry policy.
  ASSERT_EQ(config["methodConfig"].size(), 1u);
  const json& method_config = config["methodConfig"][0];
  EXPECT_EQ(method_config["retryPolicy"], json::parse(R"({
    "maxAttempts": 4,
    "initialBackoff": "0.400s",
    "maxBackoff": "1.400s",
    "backoffMultiplier": 2,
    "retryableStatusCodes": ["UNAVAILABLE"]
  })"));
  EXPECT_EQ(method_config.size(), 2u) << "only name and retryPolicy are set";

  // The set catches an RPC named twice, while the map counts RPCs per service for the table below.
  std::set<std::pair<std::string, std::string>> names;
  std::map<std::string, int> per_service;
  for (const auto& name : method_config["name"]) {
    // Both keys must be present: gRPC reads a name without a method as the whole service, which
    // would extend the retries to its mutators.
    EXPECT_EQ(name.size(), 2u) << name;
    EXPECT_TRUE(names.emplace(name["service"], name["method"]).second) << "named twice: " << name;
    ++per_service[name["service"]];
  }
  EXPECT_TRUE(names.contains({"ostrel.RepositoryService", "RepositoryExists"}));
  EXPECT_TRUE(names.contains({"ostrel.CommitService", "FilterShasWithSignatures"}));
  EXPECT_FALSE(names.contains({"ostrel.RepositoryService", "RemoveRepository"}));
  EXPECT_FALSE(names.contains({"ostrel.RepositoryService", "OptimizeRepository"}));
  // The RPC's name does not settle its class: this one sounds like a read and must be absent,
  // while UpdateRemoteMirror below sounds like a write and must be present.
  EXPECT_FALSE(names.contains({"ostrel.CommitService", "CommitLanguages"}));
  EXPECT_FALSE(names.contains({"ostrel.RefService", "UpdateReferences"}));
  EXPECT_TRUE(names.contains({"ostrel.HookService", "PreReceiveHook"}));
  EXPECT_TRUE(names.contains({"ostrel.HookService", "SignalPostReceiveReady"}));
  EXPECT_FALSE(names.contains({"ostrel.HookService", "ReceiveReportHook"}));
  EXPECT_TRUE(names.contains({"ostrel.RemoteService", "UpdateRemoteMirror"}));
  // Accessors per service: all RPCs but the mutators and maintenance RPCs,
  // whatever their scope. Services without accessors do not appear, nor do
  // the intercepted ones (KestraneInfoService, ServerService,
  // RefTransaction), whose RPCs carry no operation.
  const std::map<std::string, int> want = {
      {"ostrel.BlobService", 7},        {"ostrel.RefService", 14},       {"ostrel.CommitService", 21},
      {"ostrel.RepositoryService", 26}, {"ostrel.AnalysisService", 1},   {"ostrel.BackupService", 2},
      {"ostrel.ConflictsService", 1},   {"ostrel.DiffService", 10},      {"ostrel.HookService", 6},
      {"ostrel.InternalOstrel", 4},     {"ostrel.ObjectPoolService", 1}, {"ostrel.PartitionService", 2},
      {"ostrel.RemoteService", 3},      {"ostrel.SmartHTTPService", 4},  {"ostrel.SSHService", 2},
  };
  EXPECT_EQ(per_service, want);
  // The sum of the table: 7 + 14 + 21 + 26 + 1 + 2 + 1 + 10 + 6 + 4 + 1 + 2 + 3 + 4 + 2 = 104.
  EXPECT_EQ(names.size(), 104u);
}

// Files the schema does not have: an intercepted service and a service whose
// RPC lacks its op_type.
class FixtureFiles : public ::testing::Test {
 protected:
  // Builds a file with one message and one service Svc with the RPC Read. The result belongs to
  // pool_ and is null when the pool rejects the file, hence the null checks in the tests.
  const google::protobuf::FileDescriptor* Build(const char* name, bool intercepted, bool with_op_type) {
    google::protobuf::FileDescriptorProto file;
    file.set_name(name);
    file.set_package("fixture");
    file.set_syntax("proto3");
    file.add_message_type()->set_name("Req");
    auto* service = file.add_service();
    service->set_name("Svc");
    if (intercepted) service->mutable_options()->SetExtension(ostrel::intercepted, true);
    auto* method = service->add_method();
    method->set_name("Read");
    method->set_input_type(".fixture.Req");
    method->set_output_type(".fixture.Req");
    if (with_op_type) method->mutable_options()->MutableExtension(op_type)->set_op(OperationMsg::ACCESSOR);
    return pool_.BuildFile(file);
  }

  // Looks up what it lacks in the generated pool. Each test gets its own pool, so both can define
  // fixture.Svc without a clash.
  google::protobuf::DescriptorPool pool_{google::protobuf::DescriptorPool::generated_pool()};
};

TEST_F(FixtureFiles, InterceptedServicesAreLeftOut) {
  const google::protobuf::FileDescriptor* files[] = {Build("intercepted.proto", true, false)};
  ASSERT_NE(files[0], nullptr);
  auto config = NewDefaultServiceConfig(files);
  ASSERT_TRUE(config.has_value()) << config.error().Message();
  // The entry with the retry policy is still there when no RPC qualifies; just its name list is
  // empty.
  EXPECT_EQ(config->method_config(0).name_size(), 0);
}

TEST_F(FixtureFiles, MissingOpTypeFails) {
  const google::protobuf::FileDescriptor* files[] = {Build("plain.proto", false, false)};
  ASSERT_NE(files[0], nullptr);
  auto config = NewDefaultServiceConfig(files);
  ASSERT_FALSE(config.has_value());
  // The text is compared in full, so rewording the error breaks this test.
  EXPECT_EQ(config.error().Message(), R"(protoutil.getExtension "ostrel.op_type": proto: missing extension)");
}

TEST(DefaultServiceConfigJSON, GRPCAppliesItsRetryPolicy) {
  auto service = std::make_shared<testing::UnavailableRefService>();
  rpc::Server server;
  RegisterRefServiceServer(server, service);
  testhelper::UnixServer serving(server);
  RefServiceClient client(serving.Dial(rpc::DialOptions{.service_config_json = DefaultServiceConfigJSON()}));

  // Leaves ample room for the backoffs: three waits of nominally 0.4, 0.8 and 1.4 seconds (1.6
  // capped by maxBackoff), about 2.6 seconds in all.
  auto [ctx, cancel] = WithTimeout(Context(), 20 * kSecond);
  auto branch = client.FindDefaultBranchName(ctx, FindDefaultBranchNameRequest());
  ASSERT_FALSE(branch);
  EXPECT_EQ(status::Code(branch.error()), codes::Unavailable) << branch.error().Message();
  // maxAttempts counts the first call too, so 4 means one call and three retries.
  EXPECT_EQ(service->accessor_attempts, 4);

  auto deleted = client.DeleteRefs(ctx, DeleteRefsRequest());
  ASSERT_FALSE(deleted);
  EXPECT_EQ(status::Code(deleted.error()), codes::Unavailable) << deleted.error().Message();
  // The same status on the same connection is not retried here, because DeleteRefs is not named in
  // the configuration.
  EXPECT_EQ(service->mutator_attempts, 1);
  cancel();
}

}  // namespace
}  // namespace ostrel::client
