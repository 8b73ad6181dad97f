/*
 * Checks both halves of the helper library: routing options read from descriptors, and the text
 * forms of enums and messages. Options that the schema carries are read from the generated pool,
 * while absent or false ones come from a small file that a fixture builds at run time in a pool of
 * its own. The round-trip tests compare serialized bytes, so a lost or changed field shows
 * whichever field it is.
 */
#include "internal/protoutil/protoutil.h"

#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <memory>

#include "blob.pb.h"
#include "commit.pb.h"
#include "errors.pb.h"
#include "lint.pb.h"
#include "repository.pb.h"
#include "shared.pb.h"

namespace ostrel::protoutil {
namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptorProto;

// A pool over the generated one holding services the schema itself does not
// have: one without any option, one marked intercepted, one whose option
// message holds intercepted = false.
class RoutingFixture : public ::testing::Test {
 protected:
  // Builds the file anew for each test. Options have to be set on the proto before BuildFile,
  // because a finished descriptor cannot be changed.
  void SetUp() override {
    FileDescriptorProto file;
    file.set_name("routing_fixture.proto");
    file.set_package("ostrel.fixture");
    file.set_syntax("proto3");
    file.add_message_type()->set_name("Req");
    // Gives each service one method without options, so `method(0)` exists and has no op_type.
    auto add_service = [&](const char* name) {
      auto* service = file.add_service();
      service->set_name(name);
      auto* method = service->add_method();
      method->set_name("Do");
      // The leading dot marks a fully qualified name, which is looked up as it stands and not
      // relative to an enclosing scope.
      method->set_input_type(".ostrel.fixture.Req");
      method->set_output_type(".ostrel.fixture.Req");
      return service;
    };
    add_service("Plain");
    add_service("Intercepted")->mutable_options()->SetExtension(intercepted, true);
    // A false that is written out is present in the options, unlike the absent option of Plain,
    // yet both must read as false.
    add_service("ExplicitlyNotIntercepted")->mutable_options()->SetExtension(intercepted, false);
    // The generated pool is the underlay: it is consulted for names that the new pool does not
    // hold itself.
    pool_ = std::make_unique<DescriptorPool>(DescriptorPool::generated_pool());
    file_ = pool_->BuildFile(file);
    // BuildFile returns null for an invalid file, and `Service` dereferences `file_` without a
    // check.
    ASSERT_NE(file_, nullptr);
  }

  const google::protobuf::ServiceDescriptor& Service(const char* name) const {
    return *file_->FindServiceByName(name);
  }

  // Owns the descriptors behind `file_` and behind the references that `Service` returns, so none
  // of them may outlive the fixture.
  std::unique_ptr<DescriptorPool> pool_;
  const google::protobuf::FileDescriptor* file_ = nullptr;
};

TEST(GetOpExtension, ReadsTheMethodOption) {
  struct Case {
    const google::protobuf::MethodDescriptor* method;
    OperationMsg::Operation op;
  };
  const auto* pool = DescriptorPool::generated_pool();
  const Case cases[] = {
      {pool->FindMethodByName("ostrel.BlobService.GetBlob"), OperationMsg::ACCESSOR},
      {pool->FindMethodByName("ostrel.CommitService.CommitLanguages"), OperationMsg::MUTATOR},
      {pool->FindMethodByName("ostrel.RepositoryService.OptimizeRepository"), OperationMsg::MAINTENANCE},
  };
  for (const auto& c : cases) {
    // A name that is not in the pool gives null, so a renamed RPC stops the test here.
    ASSERT_NE(c.method, nullptr);
    auto got = GetOpExtension(*c.method);
    ASSERT_TRUE(got.has_value()) << c.method->full_name() << ": " << got.error().Message();
    EXPECT_EQ(got->op(), c.op) << c.method->full_name();
    EXPECT_EQ(got->scope_level(), OperationMsg::REPOSITORY) << c.method->full_name();
  }
}

TEST_F(RoutingFixture, MissingOpTypeIsAnError) {
  auto got = GetOpExtension(*Service("Plain").method(0));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), R"(protoutil.getExtension "ostrel.op_type": proto: missing extension)");
  // The text alone would not prove the wrapping; `Is` has to find the cause behind the added
  // prefix.
  EXPECT_TRUE(Is(got.error(), ErrMissingExtension));
}

TEST_F(RoutingFixture, InterceptedIsReadFromTheService) {
  struct Case {
    const char* service;
    bool want;
  };
  for (const auto& c : {Case{"Plain", false}, Case{"Intercepted", true}, Case{"ExplicitlyNotIntercepted", false}}) {
    const auto& service = Service(c.service);
    auto got = IsInterceptedMethod(service, *service.method(0));
    ASSERT_TRUE(got.has_value()) << c.service;
    EXPECT_EQ(*got, c.want) << c.service;
  }
}

TEST(EnumName, NamesDeclaredValuesAndNumbersOfOthers) {
  EXPECT_EQ(EnumName(OperationMsg::STORAGE), "STORAGE");
  EXPECT_EQ(EnumName(OperationMsg::REPOSITORY), "REPOSITORY");
  EXPECT_EQ(EnumName(static_cast<OperationMsg::Scope>(1)), "1");  // reserved, not declared
  EXPECT_EQ(EnumName(OBJECT_FORMAT_SHA256), "OBJECT_FORMAT_SHA256");
  EXPECT_EQ(EnumName(static_cast<ObjectFormat>(3)), "3");
  EXPECT_EQ(EnumName(static_cast<ObjectType>(9)), "9");
  // Enum numbers are signed, so a negative one keeps its sign in the text.
  EXPECT_EQ(EnumName(static_cast<ObjectType>(-1)), "-1");
  EXPECT_EQ(EnumName(static_cast<TreeEntry::EntryType>(2)), "2");
  EXPECT_EQ(EnumName(static_cast<GetArchiveRequest::Format>(7)), "7");
  // The same number names different values in the two ErrorType enums.
  EXPECT_EQ(EnumName(static_cast<IndexError::ErrorType>(2)), "ERROR_TYPE_INVALID_PATH");
  EXPECT_EQ(EnumName(static_cast<PathError::ErrorType>(2)), "ERROR_TYPE_RELATIVE_PATH_ESCAPES_REPOSITORY");
}

TEST(JSON, RepositoryUsesJSONNamesAndLeavesZeroValuesOut) {
  Repository repo;
  repo.set_storage_name("default");
  repo.set_relative_path("@hashed/ab/cd.git");
  auto json = MarshalJSON(repo);
  ASSERT_TRUE(json.has_value()) << json.error().Message();
  // The exact text also fixes the field order and the absence of whitespace.
  EXPECT_EQ(*json, R"({"storageName":"default","relativePath":"@hashed/ab/cd.git"})");

  auto empty = MarshalJSON(Repository());
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, "{}");
}

TEST(JSON, RepositoryRoundTrips) {
  Repository repo;
  repo.set_storage_name("default");
  repo.set_relative_path("a.git");
  repo.set_git_object_directory("objects/quarantine");
  repo.add_git_alternate_object_directories("objects");
  repo.add_git_alternate_object_directories("../pool.git/objects");
  repo.set_wx_repository("project-1");
  repo.set_wx_project_path("group/project");
  auto json = MarshalJSON(repo);
  ASSERT_TRUE(json.has_value());

  Repository got;
  got.set_storage_name("stale");  // decoding replaces what was there
  // An Error tests as true when it holds a failure, so the false assertion means that decoding
  // succeeded.
  ASSERT_FALSE(UnmarshalJSON(*json, got));
  EXPECT_EQ(got.SerializeAsString(), repo.SerializeAsString()) << *json;
}

TEST(JSON, ReadsFieldNamesAndJSONNames) {
  Repository want;
  want.set_storage_name("default");
  want.set_relative_path("a.git");
  for (const char* json : {R"({"storage_name":"default","relative_path":"a.git"})",
                           R"({"storageName":"default","relative_path":"a.git"})"}) {
    Repository got;
    ASSERT_FALSE(UnmarshalJSON(json, got)) << json;
    EXPECT_EQ(got.SerializeAsString(), want.SerializeAsString()) << json;
  }
}

TEST(JSON, RejectsUnknownKeysAndMalformedText) {
  // One text for each kind of failure: a key the message lacks, an object cut off after the colon,
  // and an array where an object is needed.
  for (const char* json : {R"({"storageName":"default","path":"a.git"})", R"({"storageName":)", "[]"}) {
    Repository got;
    EXPECT_TRUE(UnmarshalJSON(json, got)) << json;
  }
}

}  // namespace
}  // namespace ostrel::protoutil
