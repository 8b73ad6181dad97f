/*
 * Checks the method registry over the full schema, over single schema files, and over a small
 * schema assembled at run time. The two start-up tests work as a pair: the parent runs this binary
 * again under a hook name, and an environment variable decides which of the two runs and which
 * skips. The request tests look up a MethodInfo, hand it messages and check which marked field it
 * picks and what it reports when that field is absent, ambiguous or of the wrong type. A Result
 * that tests true holds a value, while an Error that tests true is a failure.
 */
#include "internal/grpc/protoregistry/protoregistry.h"

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "internal/testhelper/git.h"
#include "internal.pb.h"
#include "objectpool.pb.h"
#include "partition.pb.h"
#include "repository.pb.h"

namespace ostrel::protoregistry {
namespace {

constexpr char kRepositoryExists[] = "/ostrel.RepositoryService/RepositoryExists";

// Fetches a method that must be in the process-wide registry. The check is an EXPECT because
// gtest's ASSERT macros return without a value and so cannot stand in a function that returns one.
MethodInfo Lookup(std::string_view name) {
  auto info = OstrelProtoPreregistered().LookupMethod(name);
  EXPECT_TRUE(info) << name;
  return *info;
}

// The registry is fixed when the process starts. The test runs itself as
// a hook executable (a link to this test binary whose name ends in
// "ostrel-hooks"); the child removes that link before it first asks for the
// registry, and still gets the hook executable's.
TEST(PreregisteredTest, BuiltWhenTheProcessStarts) {
  // The variable marks a child process; a child that got as far as this test would otherwise start
  // yet another child.
  if (std::getenv("PROTOREGISTRY_TEST_CHILD") != nullptr) GTEST_SKIP() << "runs as the parent only";
  std::error_code ec;
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  ASSERT_FALSE(ec) << ec.message();
  // The name is for a hard link, which is a second name of the same file, so the child's
  // /proc/self/exe shows this path; a symbolic link would be resolved to the original binary. The
  // process ID keeps parallel runs apart.
  const std::string hooks = exe + "." + std::to_string(::getpid()) + ".ostrel-hooks";
  ASSERT_EQ(::link(exe.c_str(), hooks.c_str()), 0) << std::strerror(errno);
  ::setenv("PROTOREGISTRY_TEST_CHILD", "1", 1);
  auto out = testhelper::Run({hooks, "--gtest_filter=PreregisteredTest.ChildHasTheRegistryOfItsStart"});
  ::unsetenv("PROTOREGISTRY_TEST_CHILD");
  // The child has normally unlinked the file already; this covers a child that failed early. A
  // file that is already gone is not an error here.
  std::filesystem::remove(hooks, ec);
  ASSERT_TRUE(out) << out.error().Message();
  // A filter that matches nothing, or a skipped test, also ends without failure, so the output
  // must show that one test really passed.
  EXPECT_NE(out->find("[  PASSED  ] 1 test"), std::string::npos) << *out;
}

TEST(PreregisteredTest, ChildHasTheRegistryOfItsStart) {
  if (std::getenv("PROTOREGISTRY_TEST_CHILD") == nullptr) GTEST_SKIP() << "runs as the child only";
  std::error_code ec;
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  // Checked before the unlink: under its ordinary name the process would delete the test binary
  // itself.
  ASSERT_TRUE(exe.ends_with("ostrel-hooks")) << exe;
  // Once the file is unlinked, Linux adds " (deleted)" to what /proc/self/exe reads, so the path
  // no longer ends in "ostrel-hooks". A registry built on first use would then take the full
  // schema, and the last check below would fail.
  ASSERT_EQ(::unlink(exe.c_str()), 0);
  const Registry& registry = OstrelProtoPreregistered();
  EXPECT_TRUE(registry.LookupMethod("/ostrel.HookService/PreReceiveHook"));
  EXPECT_FALSE(registry.LookupMethod(kRepositoryExists));
}

TEST(RegistryTest, ClassifiesEveryMethodOfTheSchema) {
  const Registry& registry = OstrelProtoPreregistered();
  const auto methods = registry.Methods();
  // An exact count, so adding a method to a service that is not intercepted, or removing one,
  // means changing this number.
  EXPECT_EQ(methods.size(), 151u);
  for (const MethodInfo& m : methods) {
    EXPECT_NE(m.Operation, OpUnknown) << m.FullMethodName();
    EXPECT_TRUE(m.Scope >= ScopeRepository && m.Scope <= ScopePartition) << m.FullMethodName();
  }
  const MethodInfo exists = Lookup(kRepositoryExists);
  EXPECT_EQ(exists.Operation, OpAccessor);
  EXPECT_EQ(exists.Scope, ScopeRepository);
  EXPECT_EQ(exists.FullMethodName(), kRepositoryExists);
  EXPECT_EQ(exists.RequestName(), "ostrel.RepositoryExistsRequest");
  EXPECT_EQ(Lookup("/ostrel.InternalOstrel/WalkRepos").Scope, ScopeStorage);
  EXPECT_EQ(Lookup("/ostrel.PartitionService/BackupPartition").Scope, ScopePartition);

  auto intercepted = registry.LookupMethod("/ostrel.ServerService/ServerInfo");
  ASSERT_FALSE(intercepted);
  EXPECT_EQ(intercepted.error().Message(), "full method name not found: /ostrel.ServerService/ServerInfo");
  EXPECT_TRUE(registry.IsInterceptedMethod("/ostrel.ServerService/ServerInfo"));
  EXPECT_FALSE(registry.IsInterceptedMethod(kRepositoryExists));
  // Walks the descriptors of the three intercepted services, so a method new to one of them is
  // checked by name and also shifts the total of 12.
  int intercepted_count = 0;
  for (const char* service : {"ServerService", "KestraneInfoService", "RefTransaction"}) {
    const auto* desc =
        google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(std::string("ostrel.") + service);
    ASSERT_NE(desc, nullptr) << service;
    for (int i = 0; i < desc->method_count(); ++i) {
      EXPECT_TRUE(registry.IsInterceptedMethod(Sprintf("/ostrel.%s/%s", service, desc->method(i)->name())));
      ++intercepted_count;
    }
  }
  EXPECT_EQ(intercepted_count, 12);
  // The enum's underlying type is int, so 7 is a valid value of it even without an enumerator.
  EXPECT_EQ(ScopeString(static_cast<Scope>(7)), "N/A: 7");
}

TEST(RegistryTest, HookExecutableRegistry) {
  static constexpr std::string_view kHook[] = {"hook.proto"};
  auto registry = Registry::NewFromPaths(kHook);
  ASSERT_TRUE(registry) << registry.error().Message();
  EXPECT_TRUE((*registry)->LookupMethod("/ostrel.HookService/PreReceiveHook"));
  EXPECT_FALSE((*registry)->LookupMethod(kRepositoryExists));
  EXPECT_EQ((*registry)->Methods().size(), 7u);
}

TEST(RegistryTest, TargetRepository) {
  const MethodInfo exists = Lookup(kRepositoryExists);
  RepositoryExistsRequest req;
  // A message field keeps track of presence: unset, it is not found, though reading it would give
  // an empty Repository.
  auto unset = exists.TargetRepo(req);
  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.error(), ErrRepositoryFieldNotFound);

  req.mutable_repository();  // present but empty
  auto empty = exists.TargetRepo(req);
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_EQ(*empty, req.mutable_repository());
  (*empty)->set_storage_name("rewritten");  // a reference into the request
  EXPECT_EQ(req.repository().storage_name(), "rewritten");

  const MethodInfo create_pool = Lookup("/ostrel.ObjectPoolService/CreateObjectPool");
  CreateObjectPoolRequest pool_req;
  // The pool is present here but its repository is not, and the lookup has to reach the repository
  // inside the pool to succeed.
  pool_req.mutable_object_pool();
  auto no_repo = create_pool.TargetRepo(pool_req);
  ASSERT_FALSE(no_repo);
  EXPECT_EQ(no_repo.error(), ErrRepositoryFieldNotFound);
  pool_req.mutable_object_pool()->mutable_repository()->set_relative_path("@pools/x.git");
  auto pool_repo = create_pool.TargetRepo(pool_req);
  ASSERT_TRUE(pool_repo);
  EXPECT_EQ((*pool_repo)->relative_path(), "@pools/x.git");

  // pool_req holds a usable repository, yet the lookup fails: a MethodInfo accepts only the
  // request type of its own method.
  auto mismatch = exists.TargetRepo(pool_req);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().Message(),
            "proto message ostrel.CreateObjectPoolRequest does not match expected RPC request message "
            "ostrel.RepositoryExistsRequest");
  EXPECT_EQ(exists.TargetRepoFieldCount(), 1);
}

TEST(RegistryTest, StorageAndPartition) {
  const MethodInfo walk = Lookup("/ostrel.InternalOstrel/WalkRepos");
  WalkReposRequest req;
  // An unset storage name counts as missing, and SetStorage refuses as well: it replaces a name
  // but does not fill in an absent one.
  auto missing = walk.Storage(req);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "target storage field not found");
  EXPECT_EQ(walk.SetStorage(req, "x").Message(), "target storage field not found");
  req.set_storage_name("default");
  EXPECT_EQ(*walk.Storage(req), "default");
  EXPECT_FALSE(walk.SetStorage(req, "virtual"));
  EXPECT_EQ(req.storage_name(), "virtual");

  const MethodInfo backup = Lookup("/ostrel.PartitionService/BackupPartition");
  struct Case {
    std::string text;
    std::optional<uint64_t> want;
  };
  // 18446744073709551615 is 2^64 - 1, the largest uint64_t; one more must fail rather than wrap to
  // 0. A sign, a hex prefix and letters fail too.
  const Case cases[] = {
      {"42", 42},       {"18446744073709551615", UINT64_MAX}, {"18446744073709551616", std::nullopt},
      {"-1", std::nullopt}, {"0x1", std::nullopt}, {"abc", std::nullopt},
  };
  for (const Case& c : cases) {
    BackupPartitionRequest p;
    p.set_partition_id(c.text);
    auto got = backup.Partition(p);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (c.want) EXPECT_EQ(got->value, *c.want);
  }
  BackupPartitionRequest none;
  EXPECT_EQ(backup.Partition(none).error().Message(), "target partition field not found");
}

// Request types the schema does not have, built at run time over the
// schema's own types.
class FixtureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    google::protobuf::FileDescriptorProto file;
    file.set_name("registry_fixture.proto");
    file.set_package("ostrel.fixture");
    file.set_syntax("proto3");
    // BuildFile resolves type names only through declared dependencies; pool_ finds both files in
    // the generated pool beneath it.
    file.add_dependency("shared.proto");
    file.add_dependency("lint.proto");
    auto* svc = file.add_service();
    svc->set_name("Fixture");
    auto add_method = [&](const std::string& name, const std::string& input) {
      auto* m = svc->add_method();
      m->set_name(name);
      m->set_input_type(".ostrel.fixture." + input);
      m->set_output_type(".ostrel.fixture." + input);
      OperationMsg op;
      op.set_op(OperationMsg::ACCESSOR);
      m->mutable_options()->MutableExtension(ostrel::op_type)->CopyFrom(op);
    };
    auto add_field = [](google::protobuf::DescriptorProto* msg, const std::string& name, int number,
                        google::protobuf::FieldDescriptorProto::Type type, const std::string& type_name, bool marked) {
      auto* f = msg->add_field();
      f->set_name(name);
      f->set_number(number);
      f->set_type(type);
      if (!type_name.empty()) f->set_type_name(type_name);
      if (marked) f->mutable_options()->SetExtension(ostrel::target_repository, true);
    };
    using T = google::protobuf::FieldDescriptorProto;
    // Two marked fields of the right type make the ambiguous case, and the field of its own type
    // makes the schema recursive.
    auto* two = file.add_message_type();
    two->set_name("Two");
    add_field(two, "a", 1, T::TYPE_MESSAGE, ".ostrel.Repository", true);
    add_field(two, "b", 2, T::TYPE_MESSAGE, ".ostrel.Repository", true);
    add_field(two, "self", 3, T::TYPE_MESSAGE, ".ostrel.fixture.Two", false);
    auto* number = file.add_message_type();
    number->set_name("Number");
    add_field(number, "n", 1, T::TYPE_INT32, "", true);
    auto* other = file.add_message_type();
    other->set_name("Other");
    add_field(other, "pager", 1, T::TYPE_MESSAGE, ".ostrel.PaginationParameter", true);
    add_method("Two", "Two");
    add_method("Number", "Number");
    add_method("Other", "Other");

    file_ = pool_.BuildFile(file);
    ASSERT_NE(file_, nullptr);
    // Types of the generated pool, such as Repository, then come as their compiled classes inside
    // dynamic messages, which lets TargetRepo return a Repository*.
    factory_.SetDelegateToGeneratedFactory(true);
  }

  // The registry is gone when this returns; the copied MethodInfo stays usable because the
  // descriptors and message prototypes it points to belong to pool_ and factory_.
  MethodInfo Method(const std::string& name) {
    const google::protobuf::FileDescriptor* files[] = {file_};
    auto registry = Registry::New(files, &factory_);
    EXPECT_TRUE(registry) << registry.error().Message();
    return *(*registry)->LookupMethod("/ostrel.fixture.Fixture/" + name);
  }

  // Declared before factory_ and so destroyed after it: the factory's messages refer to
  // descriptors the pool owns.
  google::protobuf::DescriptorPool pool_{google::protobuf::DescriptorPool::generated_pool()};
  google::protobuf::DynamicMessageFactory factory_{&pool_};
  const google::protobuf::FileDescriptor* file_ = nullptr;
};

TEST_F(FixtureTest, RequestTypesOutsideTheGeneratedPoolFailTheRegistry) {
  const google::protobuf::FileDescriptor* files[] = {file_};
  // Without a factory the registry looks for compiled classes, which the fixture's types lack. Two
  // is the first method added, so its request type is the one named in the error.
  auto registry = Registry::New(files);
  ASSERT_FALSE(registry);
  EXPECT_EQ(registry.error().Message(), R"(no message type found for proto: not found: "ostrel.fixture.Two")");
}

TEST_F(FixtureTest, AmbiguousAndMistypedRepositoryFields) {
  const MethodInfo two = Method("Two");
  auto msg = two.NewRequest();
  const auto* d = msg->GetDescriptor();
  auto* r = msg->GetReflection();
  r->MutableMessage(msg.get(), d->FindFieldByName("a"));
  r->MutableMessage(msg.get(), d->FindFieldByName("b"));
  EXPECT_EQ(two.TargetRepo(*msg).error(), ErrRepositoryFieldAmbiguous);
  r->ClearField(msg.get(), d->FindFieldByName("b"));
  EXPECT_TRUE(two.TargetRepo(*msg));
  // A mark in a nested message counts like one at the top.
  r->ClearField(msg.get(), d->FindFieldByName("a"));
  // The nested message has the same type, so d serves for its fields as well.
  google::protobuf::Message* nested = r->MutableMessage(msg.get(), d->FindFieldByName("self"));
  nested->GetReflection()->MutableMessage(nested, d->FindFieldByName("b"));
  EXPECT_TRUE(two.TargetRepo(*msg));
  // Two on each path of the self-reference, which is cut off.
  EXPECT_EQ(two.TargetRepoFieldCount(), 2);

  const MethodInfo number = Method("Number");
  auto n = number.NewRequest();
  EXPECT_EQ(number.TargetRepo(*n).error(), ErrRepositoryFieldNotFound);  // 0 is absent
  n->GetReflection()->SetInt32(n.get(), n->GetDescriptor()->FindFieldByName("n"), 5);
  EXPECT_EQ(number.TargetRepo(*n).error().Message(), "expected repository message, got int32");

  const MethodInfo other = Method("Other");
  auto o = other.NewRequest();
  o->GetReflection()->MutableMessage(o.get(), o->GetDescriptor()->FindFieldByName("pager"));
  EXPECT_EQ(other.TargetRepo(*o).error().Message(),
            "repository message has unexpected type *ostrelpb.PaginationParameter");
}

TEST(SplitMethodNameTest, Table) {
  const std::tuple<std::string_view, std::string, std::string> cases[] = {
      {kRepositoryExists, "ostrel.RepositoryService", "RepositoryExists"},
      {"ostrel.RepositoryService/RepositoryExists", "ostrel.RepositoryService", "RepositoryExists"},
      {"RepositoryExists", "unknown", "unknown"},
      {"/a/b/c", "a", "b/c"},
      {"", "unknown", "unknown"},
  };
  for (const auto& [name, service, method] : cases) {
    EXPECT_EQ(SplitMethodName(name), std::make_pair(service, method)) << name;
  }
}

}  // namespace
}  // namespace ostrel::protoregistry
