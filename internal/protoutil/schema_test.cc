// Facts of the schema that the rest of the system depends on: file
// registration and the pool-wide lists of deprecated fields, maps and oneofs
// for all files; for the shared files and the blob, ref, commit and
// repository services also the RPCs and routing options, declaration order,
// field numbers and options, and the wire behaviour of the generated
// messages (presence, open enums, undeclared fields, oneofs). The other
// service files are covered in schema_services_test.cc.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "blob.pb.h"
#include "commit.pb.h"
#include "errors.pb.h"
#include "internal/protoutil/protoutil.h"
#include "internal/protoutil/schema_testutil.h"
#include "lint.pb.h"
#include "log.pb.h"
#include "packfile.pb.h"
#include "proto/ostrel_protos.h"
#include "ref.pb.h"
#include "repository.pb.h"
#include "service_config.pb.h"
#include "shared.pb.h"

namespace ostrel::schematest {
namespace {

// Counts enums declared at file level plus those nested in messages. It relies on AllMessages to
// yield nested messages as well as top-level ones: lint.proto has no file-level enum, so its
// expected count of 2 comes from the two enums inside OperationMsg.
int AllEnums(const FileDescriptor& file) {
  int n = file.enum_type_count();
  for (const auto* d : AllMessages(file)) n += d->enum_type_count();
  return n;
}

// Index path of a type inside its file, as the legacy descriptor accessors
// report it.
std::vector<int> LegacyPath(const Descriptor* d) {
  // Walks from the type outwards and puts each index in front of those already found, so the
  // outermost message ends up first. For LogEntry.Operation.DeleteKey the path grows from {4} to
  // {3, 4} to {0, 3, 4}. A null descriptor gives an empty path, which the enum overload below
  // depends on.
  std::vector<int> path;
  for (; d != nullptr; d = d->containing_type()) path.insert(path.begin(), d->index());
  return path;
}
// An enum's index goes last, after the path of the message that holds it. A file-level enum has no
// containing type, so the message part is empty and SortDirection gives {4}, while
// PathError.ErrorType gives {16, 0}.
std::vector<int> LegacyPath(const EnumDescriptor* e) {
  auto path = LegacyPath(e->containing_type());
  path.push_back(e->index());
  return path;
}

// Whether `part` appears in `whole` in the same relative order.
bool IsSubsequence(const std::vector<std::string>& part, const std::vector<std::string>& whole) {
  // The iterator moves forward only, so both lists are read in one pass and names in `whole` that
  // `part` lacks are skipped. An empty `part` counts as a subsequence.
  auto it = whole.begin();
  for (const auto& name : part) {
    it = std::find(it, whole.end(), name);
    if (it == whole.end()) return false;
    // Stepping past the match means that a name listed twice in `part` needs two occurrences in
    // `whole`. If the match was the last element, the next search starts at the end and fails as
    // it should.
    ++it;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Files.

TEST(Schema, FilesRegisterUnderBareNamesWithTheirImports) {
  struct Case {
    std::string name;
    // Compared as a vector, so the order of the import statements counts as well as their names.
    std::vector<std::string> imports;
    // Messages and enums are counted at every nesting depth, extensions and services at file
    // level. For commit.proto the 55 messages are 48 top-level ones and 7 nested ones.
    int messages, enums, extensions, services;
  };
  const Case cases[] = {
      {"shared.proto", {"google/protobuf/timestamp.proto", "lint.proto"}, 15, 5, 0, 0},
      {"errors.proto", {"google/protobuf/duration.proto"}, 22, 3, 0, 0},
      {"lint.proto", {"google/protobuf/descriptor.proto"}, 1, 2, 7, 0},
      {"service_config.proto", {"google/protobuf/duration.proto", "google/protobuf/wrappers.proto"}, 7, 0, 0, 0},
      {"log.proto", {}, 14, 0, 0, 0},
      {"packfile.proto", {}, 1, 0, 0, 0},
      {"blob.proto", {"lint.proto", "shared.proto"}, 18, 0, 0, 1},
      {"ref.proto", {"errors.proto", "google/protobuf/timestamp.proto", "lint.proto", "shared.proto"}, 42, 3, 0, 1},
      {"commit.proto", {"errors.proto", "google/protobuf/timestamp.proto", "lint.proto", "shared.proto"}, 55, 6, 0, 1},
      {"repository.proto",
       {"errors.proto", "google/protobuf/timestamp.proto", "lint.proto", "shared.proto"},
       99,
       3,
       0,
       1},
      {"analysis.proto", {"lint.proto", "shared.proto"}, 4, 0, 0, 1},
      {"backup.proto", {"lint.proto"}, 4, 0, 0, 1},
      {"cleanup.proto", {"lint.proto", "shared.proto"}, 5, 0, 0, 1},
      {"conflicts.proto", {"google/protobuf/timestamp.proto", "lint.proto", "shared.proto"}, 7, 0, 0, 1},
      {"diff.proto", {"lint.proto", "shared.proto"}, 31, 10, 0, 1},
      {"hook.proto", {"lint.proto", "shared.proto"}, 14, 1, 0, 1},
      {"internal.proto", {"google/protobuf/timestamp.proto", "lint.proto"}, 11, 0, 0, 1},
      {"objectpool.proto", {"lint.proto", "shared.proto"}, 12, 0, 0, 1},
      {"operations.proto",
       {"errors.proto", "google/protobuf/timestamp.proto", "lint.proto", "shared.proto"},
       51,
       2,
       0,
       1},
      {"partition.proto", {"lint.proto", "shared.proto"}, 5, 0, 0, 1},
      {"kestrane.proto", {"google/protobuf/timestamp.proto", "lint.proto", "shared.proto"}, 18, 0, 0, 1},
      {"remote.proto", {"lint.proto", "shared.proto"}, 7, 0, 0, 1},
      {"server.proto", {"google/protobuf/duration.proto", "lint.proto"}, 13, 0, 0, 1},
      {"smarthttp.proto", {"lint.proto", "packfile.proto", "shared.proto"}, 8, 0, 0, 1},
      {"ssh.proto", {"lint.proto", "packfile.proto", "shared.proto"}, 6, 0, 0, 1},
      {"transaction.proto", {"lint.proto", "shared.proto"}, 4, 2, 0, 1},
  };
  // Building a set drops duplicates, which is why the size of the original list is checked
  // separately at the end of the test.
  std::set<std::string> listed(OstrelProtos.begin(), OstrelProtos.end());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Checks one direction, that each row names a listed file. The size checks after the loop give
    // the other direction.
    EXPECT_TRUE(listed.contains(c.name));
    const auto& file = File(c.name);
    EXPECT_EQ(file.package(), "ostrel");
    EXPECT_EQ(file.syntax(), FileDescriptor::SYNTAX_PROTO3);
    std::vector<std::string> imports;
    // Direct imports come back in the order of the import statements, which is the order the rows
    // use.
    for (int i = 0; i < file.dependency_count(); ++i) imports.push_back(file.dependency(i)->name());
    EXPECT_EQ(imports, c.imports);
    EXPECT_EQ(AllMessages(file).size(), static_cast<size_t>(c.messages));
    EXPECT_EQ(AllEnums(file), c.enums);
    EXPECT_EQ(file.extension_count(), c.extensions);
    EXPECT_EQ(file.service_count(), c.services);
  }
  // The rows have distinct names and each was found in the set, so equal sizes mean the set holds
  // nothing else. A file added to the list without a row here fails at this point.
  EXPECT_EQ(listed.size(), std::size(cases));
  // With the set already known to match the rows, an equal length shows that the list itself has
  // no repeated name.
  EXPECT_EQ(OstrelProtos.size(), std::size(cases));
}

// Goes through the list instead of a table and asks the pool directly, so a missing file is
// reported by name and the loop carries on with the rest.
TEST(Schema, EveryListedFileIsRegistered) {
  for (auto name : OstrelProtos) {
    EXPECT_NE(Pool().FindFileByName(std::string(name)), nullptr) << name;
  }
}

// ---------------------------------------------------------------------------
// Services and routing options.

struct Rpc {
  // The bare method name. The test derives the full names of the request and response from it, so
  // an RPC whose messages do not follow that naming cannot be described by a row.
  std::string name;
  Kind kind;
  OperationMsg::Operation op;
  // The default lets a row leave the value out. Three repository RPCs set it: GetInfoAttributes,
  // RestoreCustomHooks and BackupCustomHooks.
  bool deprecated = false;
};

// One service and its RPCs. The service name has no package, since the test prepends "ostrel.",
// and `rpcs` must stand in declaration order because it is matched with the descriptor by index.
struct ServiceCase {
  std::string file;
  std::string service;
  std::vector<Rpc> rpcs;
};

// Shortens the table rows below. It is used by the two maintenance RPCs, OptimizeRepository and
// PruneUnreachableObjects.
constexpr auto X = OperationMsg::MAINTENANCE;

// The table is shared by the test of the services and the test of the request fields, so a service
// added here comes under both. It also needs an entry in the `counts` map of the first of them.
const std::vector<ServiceCase>& Services() {
  // Built on the first call and never deleted, so no destructor runs at exit and the returned
  // reference stays valid for the whole run.
  static const auto* services = new std::vector<ServiceCase>{
      {"blob.proto",
       "BlobService",
       {
           {"GetBlob", kServerStream, A},
           {"GetBlobs", kServerStream, A},
           {"ListBlobs", kServerStream, A},
           {"ListAllBlobs", kServerStream, A},
           {"GetLFSPointers", kServerStream, A},
           {"ListLFSPointers", kServerStream, A},
           {"ListAllLFSPointers", kServerStream, A},
       }},
      {"ref.proto",
       "RefService",
       {
           {"FindDefaultBranchName", kUnary, A},
           {"FindLocalBranches", kServerStream, A},
           {"FindAllBranches", kServerStream, A},
           {"FindAllTags", kServerStream, A},
           {"FindTag", kUnary, A},
           {"FindAllRemoteBranches", kServerStream, A},
           {"RefExists", kUnary, A},
           {"FindBranch", kUnary, A},
           {"UpdateReferences", kClientStream, M},
           {"DeleteRefs", kUnary, M},
           {"ListBranchNamesContainingCommit", kServerStream, A},
           {"ListTagNamesContainingCommit", kServerStream, A},
           {"GetTagSignatures", kServerStream, A},
           {"GetTagMessages", kServerStream, A},
           {"ListRefs", kServerStream, A},
           {"FindRefsByOID", kUnary, A},
       }},
      {"commit.proto",
       "CommitService",
       {
           {"ListCommits", kServerStream, A},
           {"ListAllCommits", kServerStream, A},
           {"CommitIsAncestor", kUnary, A},
           {"TreeEntry", kServerStream, A},
           {"CountCommits", kUnary, A},
           {"CountDivergingCommits", kUnary, A},
           {"GetTreeEntries", kServerStream, A},
           {"ListFiles", kServerStream, A},
           {"FindCommit", kUnary, A},
           {"CommitStats", kUnary, A},
           {"FindCommits", kServerStream, A},
           {"CommitLanguages", kUnary, M},
           {"RawBlame", kServerStream, A},
           {"LastCommitForPath", kUnary, A},
           {"ListLastCommitsForTree", kServerStream, A},
           {"CommitsByMessage", kServerStream, A},
           {"ListCommitsByOid", kServerStream, A},
           {"ListCommitsByRefName", kServerStream, A},
           {"FilterShasWithSignatures", kBidi, A},
           {"GetCommitSignatures", kServerStream, A},
           {"GetCommitMessages", kServerStream, A},
           {"CheckObjectsExist", kBidi, A},
       }},
      {"repository.proto",
       "RepositoryService",
       {
           {"RepositoryExists", kUnary, A},
           {"RepositorySize", kUnary, A},
           {"RepositoryInfo", kUnary, A},
           {"ObjectsSize", kClientStream, A},
           {"ObjectFormat", kUnary, A},
           {"FetchRemote", kUnary, M},
           {"CreateRepository", kUnary, M},
           {"GetArchive", kServerStream, A},
           {"HasLocalBranches", kUnary, A},
           {"FetchSourceBranch", kUnary, M},
           {"Fsck", kUnary, A},
           {"WriteRef", kUnary, M},
           {"FindMergeBase", kUnary, A},
           {"CreateFork", kUnary, M},
           {"CreateRepositoryFromURL", kUnary, M},
           {"CreateBundle", kServerStream, A},
           {"CreateBundleFromRefList", kBidi, A},
           {"GenerateBundleURI", kUnary, A},
           {"FetchBundle", kClientStream, M},
           {"CreateRepositoryFromBundle", kClientStream, M},
           {"GetConfig", kServerStream, A},
           {"FindLicense", kUnary, A},
           {"GetInfoAttributes", kServerStream, A, true},
           {"CalculateChecksum", kUnary, A},
           {"GetSnapshot", kServerStream, A},
           {"CreateRepositoryFromSnapshot", kUnary, M},
           {"GetRawChanges", kServerStream, A},
           {"SearchFilesByContent", kServerStream, A},
           {"SearchFilesByName", kServerStream, A},
           {"RestoreCustomHooks", kClientStream, M, true},
           {"SetCustomHooks", kClientStream, M},
           {"BackupCustomHooks", kServerStream, A, true},
           {"GetCustomHooks", kServerStream, A},
           {"GetObjectDirectorySize", kUnary, A},
           {"RemoveRepository", kUnary, M},
           {"ReplicateRepository", kUnary, M},
           {"OptimizeRepository", kUnary, X},
           {"PruneUnreachableObjects", kUnary, X},
           {"BackupRepository", kUnary, A},
           {"RestoreRepository", kUnary, M},
           {"GetFileAttributes", kUnary, A},
           {"FastExport", kServerStream, A},
       }},
  };
  return *services;
}

TEST(Schema, ServicesDeclareTheirRPCsWithKindsAndRoutingOptions) {
  // A second statement of each table's length. Deleting an RPC from the schema and its row from
  // the table would otherwise leave the two in agreement and pass.
  const std::map<std::string, size_t> counts = {
      {"BlobService", 7}, {"RefService", 16}, {"CommitService", 22}, {"RepositoryService", 42}};
  for (const auto& sc : Services()) {
    SCOPED_TRACE(sc.service);
    const auto* service = Pool().FindServiceByName("ostrel." + sc.service);
    // Must stop the test, because the lines that follow dereference the pointer.
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(service->file()->name(), sc.file);
    // `at` throws for a service that has no entry in `counts`, so a new service cannot slip
    // through without a stated number.
    EXPECT_EQ(sc.rpcs.size(), counts.at(sc.service));
    // An assertion and not an expectation, since the loop below indexes the row vector with the
    // descriptor's method count. A longer service would read past the end of the rows.
    ASSERT_EQ(service->method_count(), static_cast<int>(sc.rpcs.size()));
    // One method is enough to ask about, because the intercepted option extends ServiceOptions and
    // so is set once for the service. The length checks above ensure that there is a method 0.
    auto intercepted = protoutil::IsInterceptedMethod(*service, *service->method(0));
    // The result may hold an error instead of a value, so it has to be checked before it is
    // dereferenced on the next line.
    ASSERT_TRUE(intercepted.has_value());
    EXPECT_FALSE(*intercepted);
    EXPECT_FALSE(service->options().has_deprecated());
    for (int i = 0; i < service->method_count(); ++i) {
      const auto* method = service->method(i);
      // Pairs row and method by position. A swapped pair of RPCs therefore fails on both names,
      // even though the set of RPCs is unchanged.
      const auto& want = sc.rpcs[i];
      SCOPED_TRACE(want.name);
      // The message names are built from the RPC name: GetBlob must take ostrel.GetBlobRequest and
      // return ostrel.GetBlobResponse, with the streaming sides given by the kind.
      ExpectSignature(*method, want.name, want.kind, "ostrel." + want.name + "Request",
                      "ostrel." + want.name + "Response");
      EXPECT_EQ(method->options().deprecated(), want.deprecated);
      auto op = protoutil::GetOpExtension(*method);
      // Stops before `op` is dereferenced below and prints the reason the option could not be
      // read.
      ASSERT_TRUE(op.has_value()) << op.error().Message();
      EXPECT_EQ(op->op(), want.op);
      EXPECT_EQ(op->scope_level(), OperationMsg::REPOSITORY);
      // The scope is the default and left unset: the option carries only op.
      EXPECT_EQ(op->ByteSizeLong(), 2u);
    }
  }
}

// The number of routing options that mark `field`.
int RoutingOptionCount(const FieldDescriptor& field) {
  // Options that are not set read as false, so a field without annotations gives a sum of zero.
  const auto& o = field.options();
  // The booleans are added as integers, so a field marked twice gives 2 and fails a check for 0 as
  // well as a check for 1. A field with target_repository alone gives 0 + 0 + 1 + 0 + 0 = 1. A new
  // routing option has to be added to this sum to be noticed.
  return o.GetExtension(storage) + o.GetExtension(repository) + o.GetExtension(target_repository) +
         o.GetExtension(additional_repository) + o.GetExtension(partition_id);
}

// Works in two passes over each file: the first collects the request types of the service and
// checks their field 1, the second goes over all messages and needs the finished set to tell
// requests from the rest.
TEST(Schema, RequestsNameTheirRepositoryInFieldOneOnly) {
  for (const auto& sc : Services()) {
    const auto& file = File(sc.file);
    std::set<const Descriptor*> requests;
    // Each of these files declares exactly one service, which the file table at the top of this
    // test file checks, so index 0 is the service of the row.
    const auto* service = file.service(0);
    for (int i = 0; i < service->method_count(); ++i) {
      // Descriptors are unique within a pool, so storing and comparing their addresses is enough
      // to recognise a request type later.
      const auto* request = service->method(i)->input_type();
      requests.insert(request);
      const auto* field = request->FindFieldByNumber(1);
      ASSERT_NE(field, nullptr) << request->full_name();
      EXPECT_EQ(field->name(), "repository") << request->full_name();
      // message_type() is null for a field that is not a message, so the type has to be settled
      // before the next line uses it.
      ASSERT_EQ(field->type(), FieldDescriptor::TYPE_MESSAGE) << request->full_name();
      EXPECT_EQ(field->message_type()->full_name(), "ostrel.Repository") << request->full_name();
      EXPECT_TRUE(field->options().GetExtension(target_repository)) << request->full_name();
    }
    // No other field of the file carries a routing option.
    for (const auto* message : AllMessages(file)) {
      for (int i = 0; i < message->field_count(); ++i) {
        const auto* field = message->field(i);
        // Both conditions are needed. Field 1 of a response or of a nested message such as
        // ListRefsRequest.SortBy must carry no routing option, and neither may field 2 of a
        // request.
        const bool is_target = requests.contains(message) && field->number() == 1;
        EXPECT_EQ(RoutingOptionCount(*field), is_target ? 1 : 0) << field->full_name();
      }
    }
  }
}

TEST(Schema, LintDeclaresOptionsWithFixedNumbers) {
  const auto& lint = File("lint.proto");
  struct Case {
    std::string name;
    std::string extends;
    // These numbers are part of the wire format of the options stored in compiled descriptors.
    // With another number, options written earlier would no longer be found under the extension.
    int number;
    FieldDescriptor::Type type;
  };
  // In the declaration order of lint.proto, since the loop matches the rows by index.
  const Case cases[] = {
      {"intercepted", "google.protobuf.ServiceOptions", 82302, FieldDescriptor::TYPE_BOOL},
      {"op_type", "google.protobuf.MethodOptions", 82303, FieldDescriptor::TYPE_MESSAGE},
      {"storage", "google.protobuf.FieldOptions", 91233, FieldDescriptor::TYPE_BOOL},
      {"repository", "google.protobuf.FieldOptions", 91234, FieldDescriptor::TYPE_BOOL},
      {"target_repository", "google.protobuf.FieldOptions", 91235, FieldDescriptor::TYPE_BOOL},
      {"additional_repository", "google.protobuf.FieldOptions", 91236, FieldDescriptor::TYPE_BOOL},
      {"partition_id", "google.protobuf.FieldOptions", 91237, FieldDescriptor::TYPE_BOOL},
  };
  // The loop bound is the descriptor's count and the rows are indexed with it, so unequal lengths
  // must end the test here.
  ASSERT_EQ(lint.extension_count(), static_cast<int>(std::size(cases)));
  for (int i = 0; i < lint.extension_count(); ++i) {
    const auto* ext = lint.extension(i);
    EXPECT_EQ(ext->full_name(), "ostrel." + cases[i].name);
    // For an extension, containing_type() is the message being extended and not the scope in which
    // it was declared.
    EXPECT_EQ(ext->containing_type()->full_name(), cases[i].extends) << ext->name();
    EXPECT_EQ(ext->number(), cases[i].number) << ext->name();
    EXPECT_EQ(ext->type(), cases[i].type) << ext->name();
    // Registered by the options message and number, so readers find them.
    EXPECT_EQ(Pool().FindExtensionByNumber(ext->containing_type(), ext->number()), ext);
  }
  // The table records only that op_type is a message, so the type of that message is checked here.
  EXPECT_EQ(lint.FindExtensionByName("op_type")->message_type()->full_name(), "ostrel.OperationMsg");

  const auto* scope = OperationMsg::Scope_descriptor();
  // Guards the value(i) calls below, which take a position and not an enum number. Position 1
  // holds number 2, because number 1 is reserved.
  ASSERT_EQ(scope->value_count(), 3);
  EXPECT_EQ(scope->value(0)->number(), 0);
  EXPECT_EQ(scope->value(1)->number(), 2);
  EXPECT_EQ(scope->value(2)->number(), 3);
  ASSERT_EQ(scope->reserved_range_count(), 1);
  EXPECT_EQ(scope->reserved_range(0)->start, 1);
  EXPECT_EQ(scope->reserved_range(0)->end, 1);  // enum ranges are inclusive
  EXPECT_TRUE(scope->IsReservedName("SERVER"));
  // Counts the declared operations only. A fifth one fails here and is a prompt to look at the
  // code that switches on the operation.
  EXPECT_EQ(OperationMsg::Operation_descriptor()->value_count(), 4);

  // The one field marked as the repository of a repository-like message.
  const auto* pool_repo = Msg("ostrel.ObjectPool").FindFieldByName("repository");
  EXPECT_TRUE(pool_repo->options().GetExtension(repository));
  // Together with the check above, this shows that `repository` is the sole routing option on the
  // field: a field that also carried target_repository would give 2.
  EXPECT_EQ(RoutingOptionCount(*pool_repo), 1);
}

// ---------------------------------------------------------------------------
// Declaration order.

TEST(Schema, LegacyPathsFollowDeclarationOrder) {
  // Serves messages and enums alike, as both are described by a full name and an index path.
  struct Case {
    std::string name;
    std::vector<int> path;
  };
  // Picks first and last declarations and deep nesting. Partition is at {14} because shared.proto
  // has 15 top-level messages, and Change at {0, 0, 0} is the first message in the first message
  // of LogEntry. Inserting a declaration ahead of one of these shifts its index, whereas appending
  // after them does not.
  const Case messages[] = {
      {"ostrel.Repository", {0}},
      {"ostrel.Partition", {14}},
      {"ostrel.AccessCheckError", {0}},
      {"ostrel.RemoteNotFoundError", {21}},
      {"ostrel.ServiceConfig", {0}},
      {"ostrel.RoundRobinConfig", {3}},
      {"ostrel.MethodConfig.Name", {4, 0}},
      {"ostrel.MethodConfig.RetryPolicy", {4, 1}},
      {"ostrel.LogEntry", {0}},
      {"ostrel.LSN", {1}},
      {"ostrel.LogEntry.ReferenceTransaction.Change", {0, 0, 0}},
      {"ostrel.LogEntry.RepositoryDeletion", {0, 1}},
      {"ostrel.LogEntry.Housekeeping.Offloading", {0, 2, 1}},
      {"ostrel.LogEntry.Operation.CreateHardLink", {0, 3, 0}},
      {"ostrel.LogEntry.Operation.DeleteKey", {0, 3, 4}},
      {"ostrel.PackfileNegotiationStatistics", {0}},
  };
  for (const auto& c : messages) {
    EXPECT_EQ(LegacyPath(&Msg(c.name)), c.path) << c.name;
  }
  // A path of one number is an enum at file level. In a longer one, the last number counts enums
  // and the ones before it count messages: {15, 0} is the first enum inside the sixteenth message
  // of errors.proto.
  const Case enums[] = {
      {"ostrel.ObjectType", {0}},
      {"ostrel.SortDirection", {4}},
      {"ostrel.IndexError.ErrorType", {1, 0}},
      {"ostrel.CustomHookError.HookType", {15, 0}},
      {"ostrel.PathError.ErrorType", {16, 0}},
      {"ostrel.OperationMsg.Operation", {0, 0}},
      {"ostrel.OperationMsg.Scope", {0, 1}},
  };
  for (const auto& c : enums) {
    const auto* e = Pool().FindEnumTypeByName(c.name);
    // The enum overload of LegacyPath dereferences its argument at once, so a missing enum has to
    // stop the test here.
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(LegacyPath(e), c.path) << c.name;
  }

  // Nested messages declared in an order other than their oneof's numbers.
  const auto& blame = Msg("ostrel.RawBlameError");
  // The oneof lists resolve_ignore_revs before invalid_ignore_revs_format, while their message
  // types are declared the other way round. Sorting the declarations to match the oneof would
  // change their indexes.
  ASSERT_EQ(blame.nested_type_count(), 3);
  EXPECT_EQ(blame.nested_type(0)->name(), "OutOfRangeError");
  EXPECT_EQ(blame.nested_type(1)->name(), "InvalidIgnoreRevsFormatError");
  EXPECT_EQ(blame.nested_type(2)->name(), "ResolveIgnoreRevsError");
}

// Most lists are compared whole, so a message that is added, removed, renamed or moved fails the
// test. The commit file is handled differently further down.
TEST(Schema, TopLevelMessagesFollowTheFileOrder) {
  // The 15 names equal the total count in the file table, so shared.proto has no nested messages.
  EXPECT_EQ(TopLevelMessageNames(File("shared.proto")),
            (std::vector<std::string>{"Repository", "CommitTrailer", "CommitStatInfo", "GitCommit", "CommitAuthor",
                                      "ExitStatus", "Branch", "Tag", "User", "ObjectPool", "PaginationParameter",
                                      "LineRange", "PaginationCursor", "GlobalOptions", "Partition"}));
  // Of the 18 messages in the file table, these 15 are top-level, which leaves three nested ones.
  EXPECT_EQ(TopLevelMessageNames(File("blob.proto")),
            (std::vector<std::string>{"GetBlobRequest", "GetBlobResponse", "GetBlobsRequest", "GetBlobsResponse",
                                      "ListBlobsRequest", "ListBlobsResponse", "ListAllBlobsRequest",
                                      "ListAllBlobsResponse", "LFSPointer", "GetLFSPointersRequest",
                                      "GetLFSPointersResponse", "ListLFSPointersRequest", "ListLFSPointersResponse",
                                      "ListAllLFSPointersRequest", "ListAllLFSPointersResponse"}));
  // Message order is separate from RPC order. The FindTag messages come before those of
  // FindAllTags here, although the service declares FindAllTags first.
  EXPECT_EQ(
      TopLevelMessageNames(File("ref.proto")),
      (std::vector<std::string>{
          "FindDefaultBranchNameRequest", "FindDefaultBranchNameResponse", "FindLocalBranchesRequest",
          "FindLocalBranchesResponse", "FindAllBranchesRequest", "FindAllBranchesResponse", "FindTagRequest",
          "FindTagResponse", "FindTagError", "FindAllTagsRequest", "FindAllTagsResponse", "RefExistsRequest",
          "RefExistsError", "RefExistsResponse", "FindBranchRequest", "FindBranchResponse", "UpdateReferencesRequest",
          "UpdateReferencesResponse", "UpdateReferencesError", "DeleteRefsRequest", "DeleteRefsResponse",
          "DeleteRefsError", "ListBranchNamesContainingCommitRequest", "ListBranchNamesContainingCommitResponse",
          "ListTagNamesContainingCommitRequest", "ListTagNamesContainingCommitResponse", "GetTagSignaturesRequest",
          "GetTagSignaturesResponse", "GetTagMessagesRequest", "GetTagMessagesResponse",
          "FindAllRemoteBranchesRequest", "FindAllRemoteBranchesResponse", "ListRefsRequest", "ListRefsResponse",
          "FindRefsByOIDRequest", "FindRefsByOIDResponse"}));
  // Holds 87 names. The FetchBundle messages stand near the front, while the RPC itself comes in
  // the middle of the service, so this list cannot be derived from the service table.
  EXPECT_EQ(
      TopLevelMessageNames(File("repository.proto")),
      (std::vector<std::string>{
          "RepositoryExistsRequest", "RepositoryExistsResponse", "RepositorySizeRequest", "RepositorySizeResponse",
          "RepositoryInfoRequest", "RepositoryInfoResponse", "ObjectsSizeRequest", "ObjectsSizeResponse",
          "ObjectFormatRequest", "ObjectFormatResponse", "FetchBundleRequest", "FetchBundleResponse",
          "FetchRemoteRequest", "FetchRemoteResponse", "CreateRepositoryRequest", "CreateRepositoryResponse",
          "GetArchiveRequest", "GetArchiveResponse", "GetArchiveError", "HasLocalBranchesRequest",
          "HasLocalBranchesResponse", "FetchSourceBranchRequest", "FetchSourceBranchResponse", "FsckRequest",
          "FsckResponse", "WriteRefRequest", "WriteRefResponse", "FindMergeBaseRequest", "FindMergeBaseResponse",
          "CreateForkRequest", "CreateForkResponse", "CreateRepositoryFromURLRequest",
          "CreateRepositoryFromURLResponse", "CreateRepositoryFromURLError", "CreateBundleRequest",
          "CreateBundleResponse", "CreateBundleFromRefListRequest", "CreateBundleFromRefListResponse",
          "GenerateBundleURIRequest", "GenerateBundleURIResponse", "GetConfigRequest", "GetConfigResponse",
          "RestoreCustomHooksRequest", "SetCustomHooksRequest", "RestoreCustomHooksResponse",
          "SetCustomHooksResponse", "BackupCustomHooksRequest", "GetCustomHooksRequest", "BackupCustomHooksResponse",
          "GetCustomHooksResponse", "CreateRepositoryFromBundleRequest", "CreateRepositoryFromBundleResponse",
          "FindLicenseRequest", "FindLicenseResponse", "GetInfoAttributesRequest", "GetInfoAttributesResponse",
          "CalculateChecksumRequest", "CalculateChecksumResponse", "GetSnapshotRequest", "GetSnapshotResponse",
          "CreateRepositoryFromSnapshotRequest", "CreateRepositoryFromSnapshotResponse", "GetRawChangesRequest",
          "GetRawChangesResponse", "SearchFilesByNameRequest", "SearchFilesByNameResponse",
          "SearchFilesByContentRequest", "SearchFilesByContentResponse", "Remote", "GetObjectDirectorySizeRequest",
          "GetObjectDirectorySizeResponse", "RemoveRepositoryRequest", "RemoveRepositoryResponse",
          "ReplicateRepositoryRequest", "ReplicateRepositoryResponse", "OptimizeRepositoryRequest",
          "OptimizeRepositoryResponse", "PruneUnreachableObjectsRequest", "PruneUnreachableObjectsResponse",
          "BackupRepositoryRequest", "BackupRepositoryResponse", "RestoreRepositoryRequest",
          "RestoreRepositoryResponse", "GetFileAttributesRequest", "GetFileAttributesResponse", "FastExportRequest",
          "FastExportResponse"}));

  // Each of the commit service's three groups fixes the order of its own messages; the file
  // interleaves them.
  const auto commit = TopLevelMessageNames(File("commit.proto"));
  // The groups below hold 21, 15 and 12 distinct names, which add up to 48. If all three groups
  // are found in the file, this count leaves no room for a message that belongs to none of them.
  EXPECT_EQ(commit.size(), 48u);
  // The order matters within a group only. A message may move past those of another group without
  // failing, but a new message needs both a place in its group and a higher total above.
  const std::vector<std::vector<std::string>> parts = {
      {"ListCommitsRequest", "ListCommitsResponse", "ListAllCommitsRequest", "ListAllCommitsResponse",
       "CommitIsAncestorRequest", "CommitIsAncestorResponse", "CountCommitsRequest", "CountCommitsResponse",
       "CountDivergingCommitsRequest", "CountDivergingCommitsResponse", "FindCommitRequest", "FindCommitResponse",
       "ListCommitsByOidRequest", "ListCommitsByOidResponse", "ListCommitsByRefNameRequest",
       "ListCommitsByRefNameResponse", "FindCommitsRequest", "FindCommitsResponse", "FindCommitsError",
       "CommitsByMessageRequest", "CommitsByMessageResponse"},
      {"TreeEntryRequest", "TreeEntryResponse", "TreeEntry", "GetTreeEntriesRequest", "GetTreeEntriesResponse",
       "GetTreeEntriesError", "ListFilesRequest", "ListFilesResponse", "RawBlameRequest", "RawBlameResponse",
       "RawBlameError", "LastCommitForPathRequest", "LastCommitForPathResponse", "ListLastCommitsForTreeRequest",
       "ListLastCommitsForTreeResponse"},
      {"CommitStatsRequest", "CommitStatsResponse", "CommitLanguagesRequest", "CommitLanguagesResponse",
       "FilterShasWithSignaturesRequest", "FilterShasWithSignaturesResponse", "GetCommitSignaturesRequest",
       "GetCommitSignaturesResponse", "GetCommitMessagesRequest", "GetCommitMessagesResponse",
       "CheckObjectsExistRequest", "CheckObjectsExistResponse"},
  };
  // The first name of the group is printed on failure to show which of the three is out of order.
  for (const auto& part : parts) EXPECT_TRUE(IsSubsequence(part, commit)) << part.front();

  // Nested declarations in the order the schema declares them.
  EXPECT_EQ(
      NestedMessageNames(File("ref.proto")),
      (std::vector<std::string>{"ostrel.FindAllBranchesResponse.Branch", "ostrel.FindAllTagsRequest.SortBy",
                                "ostrel.UpdateReferencesRequest.Update", "ostrel.GetTagSignaturesResponse.TagSignature",
                                "ostrel.ListRefsRequest.SortBy", "ostrel.ListRefsResponse.Reference"}));
  // These 12 nested messages and the 87 top-level ones make up the 99 in the file table. Names are
  // given in full, since both BackupRepositoryResponse and RestoreRepositoryResponse have a
  // SkippedError.
  EXPECT_EQ(NestedMessageNames(File("repository.proto")),
            (std::vector<std::string>{
                "ostrel.RepositoryInfoResponse.ReferencesInfo", "ostrel.RepositoryInfoResponse.ObjectsInfo",
                "ostrel.RepositoryInfoResponse.CommitGraphInfo", "ostrel.RepositoryInfoResponse.BitmapInfo",
                "ostrel.RepositoryInfoResponse.MultiPackIndexInfo", "ostrel.RepositoryInfoResponse.AlternatesInfo",
                "ostrel.GetArchiveError.ExcludePathNotFoundError", "ostrel.GetArchiveError.EmptyRootTreeError",
                "ostrel.GetRawChangesResponse.RawChange", "ostrel.BackupRepositoryResponse.SkippedError",
                "ostrel.RestoreRepositoryResponse.SkippedError", "ostrel.GetFileAttributesResponse.AttributeInfo"}));
}

// ---------------------------------------------------------------------------
// Fields.

TEST(Schema, SampleFieldsHaveTheirNumbersTypesAndLabels) {
  struct Case {
    std::string message;
    std::string field;
    int number;
    FieldDescriptor::Type type;
    // Needed beside the type, because a repeated field and a singular one of the same type report
    // the same type().
    bool repeated;
    // What json_name() returns, whether written in the schema or derived from the field name. The
    // derived form drops underscores and capitalises the next letter, so old_path_bytes becomes
    // oldPathBytes.
    std::string json_name;
  };
  // Short names keep most rows on one line. They are local to this test; types that occur rarely
  // are written out in the rows.
  const auto S = FieldDescriptor::TYPE_STRING;
  const auto B = FieldDescriptor::TYPE_BYTES;
  const auto MSG = FieldDescriptor::TYPE_MESSAGE;
  const auto E = FieldDescriptor::TYPE_ENUM;
  // A sample and not the full schema. The two LoadBalancingConfig rows keep the underscore in
  // their JSON names where the derived form would be pickFirst and roundRobin, because the schema
  // sets those names explicitly.
  const Case cases[] = {
      {"ostrel.Repository", "storage_name", 2, S, false, "storageName"},
      {"ostrel.Repository", "git_alternate_object_directories", 5, S, true, "gitAlternateObjectDirectories"},
      {"ostrel.Repository", "wx_repository", 6, S, false, "wxRepository"},
      {"ostrel.Repository", "wx_project_path", 8, S, false, "wxProjectPath"},
      {"ostrel.GitCommit", "referenced_by", 12, B, true, "referencedBy"},
      {"ostrel.GitCommit", "encoding", 13, S, false, "encoding"},
      {"ostrel.CommitAuthor", "date", 3, MSG, false, "date"},
      {"ostrel.LineRange", "end", 2, FieldDescriptor::TYPE_UINT64, false, "end"},
      {"ostrel.InvalidRefFormatError", "refs", 2, B, true, "refs"},
      {"ostrel.LimitError", "retry_after", 2, MSG, false, "retryAfter"},
      {"ostrel.LoadBalancingConfig", "pick_first", 1, MSG, false, "pick_first"},
      {"ostrel.LoadBalancingConfig", "round_robin", 2, MSG, false, "round_robin"},
      {"ostrel.MethodConfig", "max_request_message_bytes", 4, MSG, false, "maxRequestMessageBytes"},
      {"ostrel.MethodConfig.RetryPolicy", "backoff_multiplier", 4, FieldDescriptor::TYPE_FLOAT, false,
       "backoffMultiplier"},
      {"ostrel.LogEntry", "operations", 10, MSG, true, "operations"},
      {"ostrel.PackfileNegotiationStatistics", "caps", 3, S, true, "caps"},
      {"ostrel.ListAllLFSPointersRequest", "limit", 3, FieldDescriptor::TYPE_INT32, false, "limit"},
      {"ostrel.GetBlobsResponse", "type", 8, E, false, "type"},
      {"ostrel.FindLocalBranchesResponse", "local_branches", 2, MSG, true, "localBranches"},
      {"ostrel.ListRefsResponse.Reference", "tagger_date", 4, MSG, false, "taggerDate"},
      {"ostrel.CountDivergingCommitsRequest", "max_count", 7, FieldDescriptor::TYPE_INT32, false, "maxCount"},
      {"ostrel.ListLastCommitsForTreeRequest", "revision", 2, S, false, "revision"},
      {"ostrel.CommitLanguagesResponse.Language", "share", 2, FieldDescriptor::TYPE_FLOAT, false, "share"},
      {"ostrel.CommitLanguagesResponse.Language", "bytes", 5, FieldDescriptor::TYPE_UINT64, false, "bytes"},
      {"ostrel.RawBlameError.OutOfRangeError", "actual_lines", 1, FieldDescriptor::TYPE_UINT64, false,
       "actualLines"},
      {"ostrel.RepositorySizeResponse", "size", 1, FieldDescriptor::TYPE_INT64, false, "size"},
      {"ostrel.RepositoryInfoResponse", "commit_graph", 4, MSG, false, "commitGraph"},
      {"ostrel.RepositoryInfoResponse.CommitGraphInfo", "has_generation_data_overflow", 5,
       FieldDescriptor::TYPE_BOOL, false, "hasGenerationDataOverflow"},
      {"ostrel.FetchRemoteRequest", "remote_params", 10, MSG, false, "remoteParams"},
      {"ostrel.GetRawChangesResponse.RawChange", "old_path_bytes", 10, B, false, "oldPathBytes"},
      {"ostrel.SearchFilesByContentResponse", "end_of_match", 3, FieldDescriptor::TYPE_BOOL, false, "endOfMatch"},
      {"ostrel.RestoreRepositoryRequest", "reference_backend", 7, E, false, "referenceBackend"},
  };
  for (const auto& c : cases) {
    const auto* field = Msg(c.message).FindFieldByName(c.field);
    // A renamed or deleted field ends the test here with its name, before the trace and the checks
    // dereference it.
    ASSERT_NE(field, nullptr) << c.message << "." << c.field;
    SCOPED_TRACE(field->full_name());
    EXPECT_EQ(field->number(), c.number);
    EXPECT_EQ(field->type(), c.type);
    EXPECT_EQ(field->is_repeated(), c.repeated);
    EXPECT_EQ(field->json_name(), c.json_name);
    EXPECT_FALSE(field->has_presence() && field->type() != MSG && field->containing_oneof() == nullptr)
        << "proto3 optional";
  }
}

TEST(Schema, ReservedNumbersAndNames) {
  struct Case {
    std::string message;
    std::vector<int> numbers;  // one range of one number each
    std::vector<std::string> names;
  };
  // Numbers and names are in the order the schema reserves them, as both are compared by index.
  // CountDivergingCommitsRequest has three entries, 4, 5 and 6, because they are separate ranges;
  // rewriting them as "4 to 6" would give a single range and fail.
  const Case cases[] = {
      {"ostrel.Repository", {1, 7}, {"path"}},
      {"ostrel.FindLocalBranchesResponse", {1}, {"branches"}},
      {"ostrel.ListBranchNamesContainingCommitResponse", {1}, {}},
      {"ostrel.ListTagNamesContainingCommitResponse", {1}, {}},
      {"ostrel.GetTagMessagesRequest", {2}, {"tag_names"}},
      {"ostrel.GetTagMessagesResponse", {1}, {"tag_name"}},
      {"ostrel.CountDivergingCommitsRequest", {4, 5, 6}, {}},
      {"ostrel.ListCommitsByRefNameResponse", {1}, {}},
      {"ostrel.TreeEntry", {2}, {"root_oid"}},
      {"ostrel.ListLastCommitsForTreeResponse.CommitForTree", {1, 3}, {}},
      {"ostrel.CommitLanguagesResponse.Language", {4}, {"file_count"}},
      {"ostrel.FetchRemoteRequest", {2, 8}, {"remote"}},
      {"ostrel.WriteRefRequest", {5, 6}, {"force"}},
      {"ostrel.WriteRefResponse", {1}, {}},
      {"ostrel.CreateRepositoryFromURLRequest", {3}, {"http_host"}},
      {"ostrel.CreateRepositoryFromSnapshotRequest", {4}, {"http_host"}},
      {"ostrel.GetRawChangesResponse.RawChange", {3, 4, 6}, {"new_path", "old_path", "raw_operation"}},
      {"ostrel.SearchFilesByContentRequest", {4}, {"chunked_response"}},
      {"ostrel.SearchFilesByContentResponse", {1}, {"matches"}},
      {"ostrel.Remote", {2, 5}, {"name", "http_host"}},
      // Skipped numbers that are free, not reserved.
      {"ostrel.LogEntry", {}, {}},
      {"ostrel.InvalidRefFormatError", {}, {}},
      {"ostrel.ListAllLFSPointersRequest", {}, {}},
      {"ostrel.RepositoryInfoResponse.CommitGraphInfo", {}, {}},
  };
  for (const auto& c : cases) {
    const auto& d = Msg(c.message);
    SCOPED_TRACE(c.message);
    // The row vector is indexed with the descriptor's count, so the lengths must agree first. For
    // a row with no numbers this is the whole check: the message must reserve none.
    ASSERT_EQ(d.reserved_range_count(), static_cast<int>(c.numbers.size()));
    for (int i = 0; i < d.reserved_range_count(); ++i) {
      EXPECT_EQ(d.reserved_range(i)->start, c.numbers[i]);
      // In a message the end of a reserved range is exclusive, so the single number 7 is stored as
      // 7 to 8. Enum ranges differ, which is why the Scope check in the lint test expects an equal
      // start and end.
      EXPECT_EQ(d.reserved_range(i)->end, c.numbers[i] + 1);
    }
    ASSERT_EQ(d.reserved_name_count(), static_cast<int>(c.names.size()));
    // Compared position by position: Remote reserves "name" before "http_host", which is not
    // alphabetical.
    for (int i = 0; i < d.reserved_name_count(); ++i) EXPECT_EQ(d.reserved_name(i), c.names[i]);
  }
}

TEST(Schema, DeprecationsOneofsAndJSONNamesStandWhereTheSchemaPutsThem) {
  // Filled from all listed files and compared as a whole at the end. An addition anywhere in the
  // schema therefore fails here until it is entered in the expected set.
  std::set<std::string> deprecated, explicit_json, oneofs, maps;
  for (auto name : OstrelProtos) {
    const auto& file = File(std::string(name));
    EXPECT_FALSE(file.options().has_deprecated()) << name;
    for (const auto* message : AllMessages(file)) {
      EXPECT_FALSE(message->options().deprecated()) << message->full_name();
      EXPECT_EQ(message->extension_range_count(), 0) << message->full_name();
      // map_key() is non-null only for the entry message that the compiler generates for a map
      // field. The field `upstreams`, for instance, yields a nested UpstreamsEntry, so the map
      // fields can be found by looking at messages alone.
      if (message->map_key() != nullptr) maps.insert(message->full_name());
      for (int i = 0; i < message->field_count(); ++i) {
        const auto* field = message->field(i);
        if (field->options().deprecated()) deprecated.insert(field->full_name());
        // True where the schema writes a json_name itself, unlike json_name(), which also returns
        // derived names.
        if (field->has_json_name()) explicit_json.insert(field->full_name());
      }
      // oneof_decl_count() also includes the hidden oneof that stands behind a proto3 `optional`
      // field. Such a field in any listed file would add an unexpected entry to the set below.
      for (int i = 0; i < message->oneof_decl_count(); ++i) {
        std::string members;
        for (int j = 0; j < message->oneof_decl(i)->field_count(); ++j) {
          // The space goes in front of each name, so that together with the colon added below the
          // entry reads "ostrel.GetTreeEntriesError.error: resolve_tree path".
          members += " " + message->oneof_decl(i)->field(j)->name();
        }
        oneofs.insert(message->oneof_decl(i)->full_name() + ":" + members);
      }
    }
  }
  // Deprecating a field, or removing one of these, means changing this set. The full names show
  // the nesting, as in UserRebaseConfirmableRequest.Header.rebase_id.
  EXPECT_EQ(deprecated, (std::set<std::string>{"ostrel.CountCommitsRequest.revision", "ostrel.CountCommitsRequest.all",
                                               "ostrel.FindCommitsRequest.disable_walk",
                                               "ostrel.ListLastCommitsForTreeRequest.literal_pathspec",
                                               "ostrel.FindChangedPathsRequest.commits",
                                               "ostrel.UserMergeToRefRequest.branch",
                                               "ostrel.UserMergeToRefRequest.allow_conflicts",
                                               "ostrel.UserRebaseConfirmableRequest.Header.rebase_id"}));
  EXPECT_EQ(maps, (std::set<std::string>{"ostrel.CommitDiffRequest.MaxPatchBytesForFileExtensionEntry",
                                         "ostrel.ListPoolUpstreamsResponse.UpstreamsEntry"}));
  // The same two fields whose JSON names keep their underscore in the sample of fields above.
  EXPECT_EQ(explicit_json, (std::set<std::string>{"ostrel.LoadBalancingConfig.pick_first",
                                                  "ostrel.LoadBalancingConfig.round_robin"}));
  // The set ignores the order of the entries, but within an entry the members must appear in
  // declaration order. Adding a member to an error oneof changes its string and fails here.
  EXPECT_EQ(oneofs,
            (std::set<std::string>{
                "ostrel.LoadBalancingConfig.policy: pick_first round_robin",
                "ostrel.LogEntry.Operation.operation: create_hard_link remove_directory_entry create_directory "
                "set_key delete_key",
                "ostrel.FindTagError.error: tag_not_found",
                "ostrel.RefExistsError.error: unresolvable_reference",
                "ostrel.UpdateReferencesError.error: invalid_format references_locked reference_state_mismatch",
                "ostrel.DeleteRefsError.error: invalid_format references_locked reference_conflict",
                "ostrel.GetTreeEntriesError.error: resolve_tree path",
                "ostrel.FindCommitsError.error: bad_object ambiguous_ref invalid_range",
                "ostrel.RawBlameError.error: path_not_found out_of_range resolve_ignore_revs "
                "invalid_ignore_revs_format",
                "ostrel.GetArchiveError.error: archive_path_not_found exclude_path_not_found empty_root_tree",
                "ostrel.CreateRepositoryFromURLError.error: remote_not_found",
                "ostrel.MarkUnverifiedRequest.selector: repository_id virtual_storage storage",
                "ostrel.GetRepositoryMetadataRequest.query: repository_id path",
                "ostrel.UserCreateBranchError.error: custom_hook",
                "ostrel.UserDeleteBranchError.error: access_check reference_update custom_hook",
                "ostrel.UserCreateTagError.error: access_check reference_update custom_hook reference_exists",
                "ostrel.UserMergeBranchError.error: access_check reference_update custom_hook merge_conflict",
                "ostrel.UserMergeToRefError.error: merge_conflict",
                "ostrel.UserFFBranchError.error: custom_hook reference_update",
                "ostrel.UserCherryPickError.error: cherry_pick_conflict target_branch_diverged "
                "changes_already_applied access_check",
                "ostrel.UserRevertError.error: merge_conflict changes_already_applied custom_hook not_ancestor",
                "ostrel.UserCommitFilesAction.user_commit_files_action_payload: header content",
                "ostrel.UserCommitFilesRequest.user_commit_files_request_payload: header action",
                "ostrel.UserCommitFilesError.error: access_check index_update custom_hook",
                "ostrel.UserRebaseConfirmableRequest.user_rebase_confirmable_request_payload: header apply",
                "ostrel.UserRebaseConfirmableResponse.user_rebase_confirmable_response_payload: rebase_sha "
                "rebase_applied",
                "ostrel.UserRebaseConfirmableError.error: rebase_conflict access_check",
                "ostrel.UserSquashError.error: resolve_revision rebase_conflict",
                "ostrel.UserApplyPatchRequest.user_apply_patch_request_payload: header patches",
                "ostrel.UserApplyPatchError.error: custom_hook",
                "ostrel.UserUpdateSubmoduleError.error: custom_hook reference_update path_error",
                "ostrel.FindChangedPathsRequest.Request.type: tree_request commit_request",
                "ostrel.RawRangeDiffRequest.range_spec: range_pair revision_range base_with_revisions",
                "ostrel.RangeDiffRequest.range_spec: range_pair revision_range base_with_revisions",
                "ostrel.ConflictFile.conflict_file_payload: header content",
                "ostrel.ResolveConflictsRequest.resolve_conflicts_request_payload: header files_json",
                "ostrel.ReadinessCheckResponse.Result: ok_response failure_response",
            }));
}

TEST(Schema, EnumsDeclareTheirValues) {
  struct Case {
    std::string name;
    // Name and number in declaration order. Comparing the whole vector catches renumbering and
    // reordering as well as a missing value.
    std::vector<std::pair<std::string, int>> values;
  };
  // Similar enums do not share numbers: COMMIT is 1 in ObjectType, 0 in
  // TreeEntryResponse.ObjectType and 3 in TreeEntry.EntryType. Casting from one to another would
  // give the wrong type, so a conversion has to go value by value. TreeEntry.EntryType also leaves
  // 2 undeclared, which a wire test below makes use of.
  const Case cases[] = {
      {"ostrel.ObjectType", {{"UNKNOWN", 0}, {"COMMIT", 1}, {"BLOB", 2}, {"TREE", 3}, {"TAG", 4}}},
      {"ostrel.ReferenceBackend",
       {{"REFERENCE_BACKEND_UNSPECIFIED", 0},
        {"REFERENCE_BACKEND_FILES", 1},
        {"REFERENCE_BACKEND_REFTABLE", 2},
        {"REFERENCE_BACKEND_MVCC", 3}}},
      {"ostrel.SignatureType", {{"NONE", 0}, {"PGP", 1}, {"X509", 2}, {"SSH", 3}}},
      {"ostrel.CustomHookError.HookType",
       {{"HOOK_TYPE_UNSPECIFIED", 0},
        {"HOOK_TYPE_PRERECEIVE", 1},
        {"HOOK_TYPE_UPDATE", 2},
        {"HOOK_TYPE_POSTRECEIVE", 3}}},
      {"ostrel.FindLocalBranchesRequest.SortBy", {{"NAME", 0}, {"UPDATED_ASC", 1}, {"UPDATED_DESC", 2}}},
      {"ostrel.ListRefsRequest.SortBy.Key", {{"REFNAME", 0}, {"CREATORDATE", 1}, {"AUTHORDATE", 2}, {"COMMITTERDATE", 3}}},
      {"ostrel.FindCommitsRequest.Order", {{"NONE", 0}, {"TOPO", 1}}},
      {"ostrel.TreeEntryResponse.ObjectType", {{"COMMIT", 0}, {"BLOB", 1}, {"TREE", 2}, {"TAG", 3}}},
      {"ostrel.TreeEntry.EntryType", {{"BLOB", 0}, {"TREE", 1}, {"COMMIT", 3}}},
      {"ostrel.GetTreeEntriesRequest.SortBy",
       {{"DEFAULT", 0}, {"TREES_FIRST", 1}, {"FILESYSTEM", 2}, {"TREES_FIRST_FILESYSTEM", 3}}},
      {"ostrel.GetCommitSignaturesResponse.Signer", {{"SIGNER_UNSPECIFIED", 0}, {"SIGNER_USER", 1}, {"SIGNER_SYSTEM", 2}}},
      {"ostrel.GetArchiveRequest.Format", {{"ZIP", 0}, {"TAR", 1}, {"TAR_GZ", 2}, {"TAR_BZ2", 3}}},
      {"ostrel.GetRawChangesResponse.RawChange.Operation",
       {{"UNKNOWN", 0}, {"ADDED", 1}, {"COPIED", 2}, {"DELETED", 3}, {"MODIFIED", 4}, {"RENAMED", 5}, {"TYPE_CHANGED", 6}}},
      {"ostrel.OptimizeRepositoryRequest.Strategy",
       {{"STRATEGY_UNSPECIFIED", 0},
        {"STRATEGY_HEURISTICAL", 1},
        {"STRATEGY_EAGER", 2},
        {"STRATEGY_OFFLOADING", 3},
        {"STRATEGY_REHYDRATION", 4}}},
  };
  for (const auto& c : cases) {
    const auto* e = Pool().FindEnumTypeByName(c.name);
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(EnumValues(*e), c.values) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Wire behaviour.

// Undeclared fields are written after the declared ones, in the order they
// arrived; the cases send them in that place so that bytes compare equal.
TEST(Wire, UndeclaredFieldsSurviveDecodeAndEncode) {
  struct Case {
    // Points to the shared default instance of the type, which is read-only and lives for the
    // whole run. It serves here only to create new messages.
    const Message* prototype;
    std::string bytes;
  };
  // The order of the rows matters, as rows 0 and 2 are decoded again below by index. In row 2 the
  // declared field 3 precedes the undeclared field 2, which shows that the output is not simply
  // sorted by number.
  const Case cases[] = {
      {&Repository::default_instance(),
       Wire().Bytes(2, "default").Bytes(3, "a.git").Varint(1, 5).Bytes(7, "old").str()},
      {&LogEntry::default_instance(),
       Wire().Bytes(1, "a.git").Varint(3, 1).Varint(4, 2).Varint(5, 3).Varint(7, 4).Varint(8, 5).str()},
      {&ListAllLFSPointersRequest::default_instance(), Wire().Varint(3, 20).Varint(2, 10).str()},
      {&FindLocalBranchesResponse::default_instance(), Wire().Bytes(1, "x").str()},
      {&TreeEntry::default_instance(), Wire().Bytes(1, "abc").Bytes(2, "root").str()},
      {&WriteRefResponse::default_instance(), Wire().Bytes(1, "x").str()},
      {&GetRawChangesResponse_RawChange::default_instance(), Wire().Bytes(3, "new").Varint(4, 1).Varint(6, 2).str()},
  };
  for (const auto& c : cases) {
    // New() gives an empty message of the same concrete type and passes ownership to the caller,
    // so one loop can handle unrelated message types.
    std::unique_ptr<Message> m(c.prototype->New());
    ASSERT_TRUE(m->ParseFromString(c.bytes)) << c.prototype->GetTypeName();
    EXPECT_EQ(m->SerializeAsString(), c.bytes) << c.prototype->GetTypeName();
  }

  Repository repo;
  // Decodes the first row again through the typed message. The values sent as fields 1 and 7 must
  // stay out of the declared fields, so the fields that were not sent still read as empty.
  ASSERT_TRUE(repo.ParseFromString(cases[0].bytes));
  EXPECT_EQ(repo.storage_name(), "default");
  EXPECT_EQ(repo.relative_path(), "a.git");
  EXPECT_EQ(repo.git_object_directory(), "");
  EXPECT_TRUE(repo.git_alternate_object_directories().empty());
  EXPECT_EQ(repo.wx_repository(), "");
  EXPECT_EQ(repo.wx_project_path(), "");

  ListAllLFSPointersRequest lfs;
  ASSERT_TRUE(lfs.ParseFromString(cases[2].bytes));
  // The limit comes from field 3. The 10 sent as field 2 is kept for encoding but must not be
  // taken for it.
  EXPECT_EQ(lfs.limit(), 20);
}

TEST(Wire, UndeclaredEnumNumbersAreKept) {
  struct Case {
    const Message* prototype;
    int field;
    int number;
  };
  // Each number must be one that its enum does not declare, such as 5 for Strategy, which ends at
  // 4, or 2 for Order, which ends at 1. When the schema gains a value with one of these numbers,
  // the row stops testing an unknown value and needs another number.
  const Case cases[] = {
      {&OperationMsg::default_instance(), 2, 1},       // reserved scope
      {&GetBlobsResponse::default_instance(), 8, 9},   // ObjectType
      {&TreeEntry::default_instance(), 4, 2},          // EntryType gap
      {&FindCommitsRequest::default_instance(), 14, 2},
      {&GetCommitSignaturesResponse::default_instance(), 4, 3},
      {&GetArchiveRequest::default_instance(), 4, 7},
      {&OptimizeRepositoryRequest::default_instance(), 2, 5},
  };
  // Proto3 enums are open, so a number without a name stays in the field itself. A reader that
  // switches on such a field therefore has to expect values outside the declared ones.
  for (const auto& c : cases) ExpectUndeclaredEnumNumberKept(*c.prototype, c.field, c.number);
}

TEST(Wire, ZeroValuesAreNotWrittenButPresentMessagesAre) {
  EXPECT_EQ(Repository().ByteSizeLong(), 0u);
  RepositoryExistsResponse exists;
  // Setting a plain proto3 scalar to its default leaves no trace on the wire, so a receiver cannot
  // tell it from a field that was never set.
  exists.set_exists(false);
  EXPECT_EQ(exists.ByteSizeLong(), 0u);
  PackfileNegotiationStatistics stats;
  stats.set_payload_size(0);
  stats.set_deepen("");
  EXPECT_EQ(stats.ByteSizeLong(), 0u);

  // Absent and present-but-empty messages differ on the wire and in presence,
  // and read the same strings.
  RepositoryExistsRequest absent, empty;
  // Calling the mutable accessor is enough to make the submessage present, even if nothing is then
  // set in it.
  empty.mutable_repository();
  EXPECT_EQ(absent.SerializeAsString(), "");
  // 0x0a is the tag of field 1 with a length-delimited value, (1 << 3) | 2, and the zero is the
  // length. The explicit size of 2 is needed because the string constructor would otherwise stop
  // at the zero byte.
  EXPECT_EQ(empty.SerializeAsString(), std::string("\x0a\x00", 2));
  RepositoryExistsRequest decoded;
  ASSERT_TRUE(decoded.ParseFromString(empty.SerializeAsString()));
  EXPECT_TRUE(decoded.has_repository());
  EXPECT_FALSE(absent.has_repository());
  // Reading an absent submessage returns the default instance, so no null check is needed, but
  // has_repository() is the only way to notice that it was missing.
  EXPECT_EQ(absent.repository().storage_name(), "");

  LimitError without, zero;
  // A duration of zero is still a present message, so "retry after zero" and "no retry time given"
  // remain distinct for the receiver.
  zero.mutable_retry_after();
  EXPECT_NE(without.SerializeAsString(), zero.SerializeAsString());

  LogEntry deletion;
  deletion.mutable_repository_deletion();
  // 0x32 is (6 << 3) | 2, so the deletion is field 6 and its empty message has length zero. The
  // mere presence of the field carries the information.
  EXPECT_EQ(deletion.SerializeAsString(), std::string("\x32\x00", 2));

  // Empty messages encode to nothing, and are told apart by their type URL
  // only once packed.
  EXPECT_EQ(ChangesAlreadyAppliedError().ByteSizeLong(), 0u);
  EXPECT_EQ(RemoteNotFoundError().ByteSizeLong(), 0u);
  EXPECT_EQ(BackupRepositoryResponse_SkippedError().ByteSizeLong(), 0u);

  SearchFilesByContentResponse end;
  end.set_end_of_match(true);
  // 0x18 is (3 << 3) | 0, field 3 as a varint, followed by the value 1. Without a zero byte, the
  // plain literal can be compared directly.
  EXPECT_EQ(end.SerializeAsString(), "\x18\x01");

  RepositorySizeResponse negative;
  // A negative int64 is written as its 64-bit two's complement. At seven bits a byte that takes
  // ten bytes, however small the magnitude.
  negative.set_size(-1);
  EXPECT_EQ(negative.ByteSizeLong(), 11u);  // tag and a ten-byte varint
}

TEST(Wire, RepeatedFieldsKeepOrderAndEmptyEntries) {
  InvalidRefFormatError refs;
  refs.add_refs("a");
  // An empty entry in a repeated field is written as a tag and a zero length, unlike an empty
  // singular string. Dropping it would shift "c" to index 1.
  refs.add_refs("");
  refs.add_refs("c");
  EXPECT_EQ(refs.SerializeAsString(), Wire().Bytes(2, "a").Bytes(2, "").Bytes(2, "c").str());
}

TEST(Wire, StringFieldsMustBeUTF8AndBytesFieldsNeedNot) {
  // Neither 0xff nor 0xfe can occur anywhere in valid UTF-8.
  const std::string invalid = "\xff\xfe";
  struct Case {
    const Message* prototype;
    int field;
    // False for string fields and true for bytes fields. Changing a field between the two types
    // keeps the wire format but changes which input is accepted.
    bool decodes;
  };
  // LFSPointer appears twice, since it has both kinds of field: field 3 refuses the value and
  // field 5 takes it.
  const Case cases[] = {
      {&ListLastCommitsForTreeRequest::default_instance(), 2, false},
      {&GetCommitSignaturesRequest::default_instance(), 2, false},
      {&LFSPointer::default_instance(), 3, false},
      {&LFSPointer::default_instance(), 5, true},
      {&FindCommitRequest::default_instance(), 2, true},
      {&FilterShasWithSignaturesRequest::default_instance(), 2, true},
  };
  google::protobuf::LogSilencer quiet;  // the runtime logs each refusal
  for (const auto& c : cases) {
    std::unique_ptr<Message> m(c.prototype->New());
    // The refusal covers the whole message and not just the field, since ParseFromString returns
    // false.
    EXPECT_EQ(m->ParseFromString(Wire().Bytes(c.field, invalid).str()), c.decodes)
        << c.prototype->GetTypeName() << " field " << c.field;
  }
}

TEST(Wire, OneofHoldsAtMostOneMember) {
  LoadBalancingConfig lb;
  lb.mutable_pick_first();
  // Selecting the second member clears the first, so the order of these two calls decides which
  // one remains.
  lb.mutable_round_robin();
  EXPECT_EQ(lb.policy_case(), LoadBalancingConfig::kRoundRobin);
  EXPECT_FALSE(lb.has_pick_first());

  LogEntry::Operation op;
  EXPECT_EQ(op.ByteSizeLong(), 0u);
  op.mutable_create_directory()->set_path("dir");
  // The directory path set on the line before is discarded along with its member. A log operation
  // that needs both actions has to be two Operation messages.
  op.mutable_set_key()->set_key("k");
  EXPECT_EQ(op.operation_case(), LogEntry::Operation::kSetKey);
  EXPECT_FALSE(op.has_create_directory());

  // With several members on the wire, the last one read wins.
  FindCommitsError err;
  // The input is 0a 05 0a 03 "bad" 1a 00: field 1 with a five-byte message inside, then field 3 as
  // an empty message. An empty member is still present and so replaces the one before it.
  ASSERT_TRUE(err.ParseFromString(Wire().Bytes(1, Wire().Bytes(1, "bad").str()).Bytes(3, "").str()));
  EXPECT_EQ(err.error_case(), FindCommitsError::kInvalidRange);
  GetArchiveError archive;
  EXPECT_EQ(archive.ByteSizeLong(), 0u);
}

TEST(Wire, LargeUnsignedValuesSurvive) {
  RawBlameError::OutOfRangeError range;
  // This value lies above the int64 maximum, and a double would round the 5 away. The typed
  // constant is needed because shifting a plain int by 63 is undefined.
  range.set_actual_lines((uint64_t{1} << 63) + 5);
  RawBlameError::OutOfRangeError got;
  ASSERT_TRUE(got.ParseFromString(range.SerializeAsString()));
  EXPECT_EQ(got.actual_lines(), (uint64_t{1} << 63) + 5);
}

}  // namespace
}  // namespace ostrel::schematest
