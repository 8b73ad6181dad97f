// Facts of the schema's service files beyond the first four services: the
// RPCs of every service with their streaming kinds and routing options, the
// routing, reserved and deprecated fields, declaration order, sample field
// numbers of the operation and diff messages, and the wire behaviour the
// services' peers rely on.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "conflicts.pb.h"
#include "diff.pb.h"
#include "hook.pb.h"
#include "internal.pb.h"
#include "internal/protoutil/protoutil.h"
#include "internal/protoutil/schema_testutil.h"
#include "kestrane.pb.h"
#include "lint.pb.h"
#include "objectpool.pb.h"
#include "operations.pb.h"
#include "proto/ostrel_protos.h"
#include "remote.pb.h"
#include "server.pb.h"
#include "smarthttp.pb.h"
#include "ssh.pb.h"
#include "transaction.pb.h"

namespace ostrel::schematest {
namespace {

// Names the schema files examined in detail here. The walks over routing options, reservations and
// enums all start from this list, so a new service file has to be added to it before they see it.
const std::vector<std::string>& ServiceFiles() {
  // Built on the first call and not deleted, so the returned reference stays valid for the whole
  // run and no order of destruction at exit matters.
  static const auto* files = new std::vector<std::string>{
      "analysis.proto", "backup.proto",     "cleanup.proto",    "conflicts.proto",  "diff.proto",     "hook.proto",
      "internal.proto", "objectpool.proto", "operations.proto", "partition.proto",  "kestrane.proto", "remote.proto",
      "server.proto",   "smarthttp.proto",  "ssh.proto",        "transaction.proto"};
  return *files;
}

// ---------------------------------------------------------------------------
// The whole pool.

TEST(SchemaPool, HoldsTwentySixFilesTwentyServicesAndAllRPCs) {
  // The totals come from walking the files. With at most one service in a file, 26 files and 20
  // services mean that 6 files declare none.
  int files = 0, services = 0, rpcs = 0;
  std::set<std::string> names;
  for (auto name : OstrelProtos) {
    const auto* file = Pool().FindFileByName(std::string(name));
    ASSERT_NE(file, nullptr) << name;
    // The set refuses a second insertion of the same name, so a doubled entry is reported even
    // when a missing one keeps the total at 26.
    EXPECT_TRUE(names.insert(file->name()).second) << "listed twice: " << name;
    ++files;
    EXPECT_LE(file->service_count(), 1) << name;
    for (int s = 0; s < file->service_count(); ++s) {
      ++services;
      rpcs += file->service(s)->method_count();
    }
  }
  EXPECT_EQ(files, 26);
  EXPECT_EQ(services, 20);
  // The service table below accounts for 76 of these: 1 + 2 + 2 + 2 + 10 + 7 + 5 + 6 + 16 + 2 + 6
  // + 3 + 4 + 5 + 3 + 2. The other 87 belong to the four services the table does not list, so an
  // RPC added to one of those has to be counted here.
  EXPECT_EQ(rpcs, 163);
  // The check goes one way: a listed file must belong to the schema, while the schema's other
  // files need not be listed.
  for (const auto& name : ServiceFiles()) EXPECT_TRUE(names.contains(name)) << name;
}

// ---------------------------------------------------------------------------
// Services.

constexpr auto REPO = OperationMsg::REPOSITORY;
constexpr auto STORAGE = OperationMsg::STORAGE;
constexpr auto PARTITION = OperationMsg::PARTITION;

// One expected RPC. Rows are filled by position, so the defaults let a row stop at its last
// unusual value: {"VoteTransaction", kUnary} takes UNKNOWN, REPO and the two derived message
// names. To override a message name, a row has to spell out operation and scope first, as the
// InfoRefs rows do.
struct Rpc {
  std::string name;
  Kind kind;
  OperationMsg::Operation op = OperationMsg::UNKNOWN;  // UNKNOWN: no op_type at all
  // Not compared for intercepted services: their rows leave it at the default, although those RPCs
  // have no scope at all.
  OperationMsg::Scope scope = REPO;
  std::string request = "";  // when not the RPC's name and "Request"
  std::string response = "";
};

// What one service file must declare. The rows follow the declaration order of the service, since
// the test pairs row i with method i; an RPC inserted in the schema needs its row at the same
// place.
struct ServiceCase {
  std::string file;
  std::string service;
  // Decides which checks apply: true expects each RPC to lack op_type, false expects each to have
  // one with the operation and scope of its row.
  bool intercepted;
  size_t count;  // stated apart from the list, so that a dropped or doubled row shows
  std::vector<Rpc> rpcs;
};

// The expected services, one entry for each name in `ServiceFiles`. A new RPC needs changes in
// three places: its row, the count beside the rows, and the RPC total of the pool test.
const std::vector<ServiceCase>& Services() {
  static const auto* services = new std::vector<ServiceCase>{
      {"analysis.proto", "AnalysisService", false, 1, {{"CheckBlobsGenerated", kBidi, A}}},
      {"backup.proto",
       "BackupService",
       false,
       2,
       {{"WriteBackupID", kUnary, A, STORAGE}, {"ReadLatestBackupID", kUnary, A, STORAGE}}},
      {"cleanup.proto",
       "CleanupService",
       false,
       2,
       {{"ApplyBfgObjectMapStream", kBidi, M}, {"RewriteHistory", kClientStream, M}}},
      {"conflicts.proto",
       "ConflictsService",
       false,
       2,
       {{"ListConflictFiles", kServerStream, A}, {"ResolveConflicts", kClientStream, M}}},
      {"diff.proto",
       "DiffService",
       false,
       10,
       {
           {"CommitDiff", kServerStream, A},
           {"CommitDelta", kServerStream, A},
           {"RawDiff", kServerStream, A},
           {"RawPatch", kServerStream, A},
           {"DiffStats", kServerStream, A},
           {"FindChangedPaths", kServerStream, A},
           {"GetPatchID", kUnary, A},
           {"RawRangeDiff", kServerStream, A},
           {"RangeDiff", kServerStream, A},
           {"DiffBlobs", kServerStream, A},
       }},
      {"hook.proto",
       "HookService",
       false,
       7,
       {
           {"PreReceiveHook", kBidi, A},
           {"PostReceiveHook", kBidi, A},
           {"UpdateHook", kServerStream, A},
           {"ReferenceTransactionHook", kBidi, A},
           {"PackObjectsHookWithSidechannel", kUnary, A},
           {"ReceiveReportHook", kBidi, M},
           {"SignalPostReceiveReady", kUnary, A, STORAGE},
       }},
      {"internal.proto",
       "InternalOstrel",
       false,
       5,
       {
           {"WalkRepos", kServerStream, A, STORAGE},
           {"ScanPoolMetadata", kServerStream, A, STORAGE},
           {"StorePoolMetadata", kClientStream, M, STORAGE},
           {"ListPoolMetadata", kServerStream, A, STORAGE},
           {"ListPoolUpstreams", kBidi, A, STORAGE},
       }},
      {"objectpool.proto",
       "ObjectPoolService",
       false,
       6,
       {
           {"CreateObjectPool", kUnary, M},
           {"DeleteObjectPool", kUnary, M},
           {"LinkRepositoryToObjectPool", kUnary, M},
           {"DisconnectGitAlternates", kUnary, M},
           {"FetchIntoObjectPool", kUnary, M},
           {"GetObjectPool", kUnary, A},
       }},
      {"operations.proto",
       "OperationService",
       false,
       16,
       {
           {"UserCreateBranch", kUnary, M},
           {"UserUpdateBranch", kUnary, M},
           {"UserDeleteBranch", kUnary, M},
           {"UserCreateTag", kUnary, M},
           {"UserDeleteTag", kUnary, M},
           {"UserMergeToRef", kUnary, M},
           {"UserRebaseToRef", kUnary, M},
           {"UserMergeBranch", kBidi, M},
           {"UserFFBranch", kUnary, M},
           {"UserCherryPick", kUnary, M},
           {"UserCommitFiles", kClientStream, M},
           {"UserRebaseConfirmable", kBidi, M},
           {"UserRevert", kUnary, M},
           {"UserSquash", kUnary, M},
           {"UserApplyPatch", kClientStream, M},
           {"UserUpdateSubmodule", kUnary, M},
       }},
      {"partition.proto",
       "PartitionService",
       false,
       2,
       {{"BackupPartition", kUnary, A, PARTITION}, {"ListPartitions", kUnary, A, STORAGE}}},
      {"kestrane.proto",
       "KestraneInfoService",
       true,
       6,
       {
           {"RepositoryReplicas", kUnary},
           {"Dataloss", kServerStream},
           {"SetAuthoritativeStorage", kUnary},
           {"MarkUnverified", kUnary},
           {"SetReplicationFactor", kUnary},
           {"GetRepositoryMetadata", kUnary},
       }},
      {"remote.proto",
       "RemoteService",
       false,
       3,
       {
           {"UpdateRemoteMirror", kClientStream, A},
           {"FindRemoteRepository", kUnary, A, STORAGE},
           {"FindRemoteRootRef", kUnary, A},
       }},
      {"server.proto",
       "ServerService",
       true,
       4,
       {
           {"ServerInfo", kUnary},
           {"DiskStatistics", kUnary},
           {"ReadinessCheck", kUnary},
           {"ServerSignature", kUnary},
       }},
      {"smarthttp.proto",
       "SmartHTTPService",
       false,
       5,
       {
           {"InfoRefsUploadPack", kServerStream, A, REPO, "InfoRefsRequest", "InfoRefsResponse"},
           {"InfoRefsReceivePack", kServerStream, A, REPO, "InfoRefsRequest", "InfoRefsResponse"},
           {"PostUploadPackWithSidechannel", kUnary, A},
           {"AdvertiseBundleURI", kUnary, A},
           {"PostReceivePack", kBidi, M},
       }},
      {"ssh.proto",
       "SSHService",
       false,
       3,
       {
           {"SSHUploadPackWithSidechannel", kUnary, A},
           {"SSHReceivePack", kBidi, M},
           {"SSHUploadArchive", kBidi, A},
       }},
      {"transaction.proto", "RefTransaction", true, 2, {{"VoteTransaction", kUnary}, {"StopTransaction", kUnary}}},
  };
  return *services;
}

TEST(SchemaServices, DeclareTheirRPCsWithKindsOperationsAndScopes) {
  // Both lists must grow together; a file added to one alone stops the test before any comparison.
  ASSERT_EQ(Services().size(), ServiceFiles().size());
  for (const auto& sc : Services()) {
    SCOPED_TRACE(sc.service);
    const auto& file = File(sc.file);
    ASSERT_EQ(file.service_count(), 1);
    const auto* service = file.service(0);
    EXPECT_EQ(service->full_name(), "ostrel." + sc.service);
    // Compares the table with itself: a lost row makes the size differ from the stated count,
    // whatever the schema says.
    EXPECT_EQ(sc.rpcs.size(), sc.count);
    // Must stop the test on a difference, because the loop runs to method_count() and indexes
    // `sc.rpcs` with the same i; a longer service would read past the end of the rows.
    ASSERT_EQ(service->method_count(), static_cast<int>(sc.rpcs.size()));
    EXPECT_FALSE(service->options().deprecated());
    for (int i = 0; i < service->method_count(); ++i) {
      const auto* method = service->method(i);
      const auto& want = sc.rpcs[i];
      SCOPED_TRACE(want.name);
      // An empty request or response is replaced by the derived name. For CommitDiff this gives
      // ostrel.CommitDiffRequest, while the row of InfoRefsUploadPack overrides it with
      // ostrel.InfoRefsRequest, which InfoRefsReceivePack shares.
      ExpectSignature(*method, want.name, want.kind,
                      "ostrel." + (want.request.empty() ? want.name + "Request" : want.request),
                      "ostrel." + (want.response.empty() ? want.name + "Response" : want.response));
      EXPECT_FALSE(method->options().deprecated());

      auto intercepted = protoutil::IsInterceptedMethod(*service, *method);
      ASSERT_TRUE(intercepted.has_value());
      EXPECT_EQ(*intercepted, sc.intercepted);
      auto op = protoutil::GetOpExtension(*method);
      // An intercepted RPC must have no op_type at all, not just an empty one, and
      // `GetOpExtension` reports that as a failure. VoteTransaction takes this branch although its
      // request does mark a routing field.
      if (sc.intercepted) {
        ASSERT_FALSE(op.has_value()) << "intercepted RPCs carry no op_type";
        EXPECT_TRUE(Is(op.error(), protoutil::ErrMissingExtension));
        // The checks that follow read the value of `op`, which holds an error here.
        continue;
      }
      ASSERT_TRUE(op.has_value()) << op.error().Message();
      EXPECT_EQ(op->op(), want.op);
      EXPECT_EQ(op->scope_level(), want.scope);
      // The default scope is left out of the option rather than spelt out.
      EXPECT_EQ(op->ByteSizeLong(), want.scope == REPO ? 2u : 4u);
    }
  }
}

// ---------------------------------------------------------------------------
// Fields.

// "Message.field:option" for every routing option set on a field of `files`.
std::set<std::string> RoutingFields(const std::vector<std::string>& files) {
  // A set makes the result independent of the order of files, messages and fields.
  std::set<std::string> out;
  for (const auto& name : files) {
    for (const auto* message : AllMessages(File(name))) {
      for (int i = 0; i < message->field_count(); ++i) {
        const auto* field = message->field(i);
        const auto& o = field->options();
        // Drops the package: "ostrel.CommitDiffRequest.repository" loses its first 7 characters
        // and gains a colon, which gives "CommitDiffRequest.repository:".
        const std::string where = field->full_name().substr(std::string("ostrel.").size()) + ":";
        // HasExtension tells whether the option was written, GetExtension what it says. Asking
        // both keeps an option written as false visible as "=0", where the value alone would make
        // it look absent. The tests are independent, so a field with two options adds two strings.
        if (o.HasExtension(storage)) out.insert(where + "storage=" + (o.GetExtension(storage) ? "1" : "0"));
        // Recorded by presence alone. No expected string ends in ":repository", so a field of
        // these files that gains this option fails the comparison.
        if (o.HasExtension(repository)) out.insert(where + "repository");
        if (o.HasExtension(target_repository)) {
          // True is the usual value and adds nothing. A mark written as false reads "target=0",
          // which matches no expected string.
          out.insert(where + "target" + (o.GetExtension(target_repository) ? "" : "=0"));
        }
        if (o.HasExtension(additional_repository)) {
          out.insert(where + "additional" + (o.GetExtension(additional_repository) ? "" : "=0"));
        }
        if (o.HasExtension(partition_id))
          out.insert(where + "partition_id" + (o.GetExtension(partition_id) ? "" : "=0"));
      }
    }
  }
  return out;
}

TEST(SchemaFields, RoutingOptionsMarkExactlyTheseFields) {
  // The target is not always the field called repository. In CreateObjectPoolRequest and
  // FetchIntoObjectPoolRequest it is object_pool, with origin as the additional one; in
  // LinkRepositoryToObjectPoolRequest the target is repository, and object_pool is the additional
  // one.
  const std::set<std::string> want = {
      "CheckBlobsGeneratedRequest.repository:target",
      "WriteBackupIDRequest.storage_name:storage=1",
      "ReadLatestBackupIDRequest.storage_name:storage=1",
      "ApplyBfgObjectMapStreamRequest.repository:target",
      "RewriteHistoryRequest.repository:target",
      "ListConflictFilesRequest.repository:target",
      // The header's target_repository field names a fork and is no routing
      // field.
      "ResolveConflictsRequestHeader.repository:target",
      "CommitDiffRequest.repository:target",
      "CommitDeltaRequest.repository:target",
      "RawDiffRequest.repository:target",
      "RawPatchRequest.repository:target",
      "DiffStatsRequest.repository:target",
      "FindChangedPathsRequest.repository:target",
      "GetPatchIDRequest.repository:target",
      "RawRangeDiffRequest.repository:target",
      "RangeDiffRequest.repository:target",
      "DiffBlobsRequest.repository:target",
      "PreReceiveHookRequest.repository:target",
      "ReceiveReportHookRequest.repository:target",
      "PostReceiveHookRequest.repository:target",
      "UpdateHookRequest.repository:target",
      "ReferenceTransactionHookRequest.repository:target",
      "PackObjectsHookWithSidechannelRequest.repository:target",
      "SignalPostReceiveReadyRequest.storage_name:storage=1",
      "WalkReposRequest.storage_name:storage=1",
      "ScanPoolMetadataRequest.storage_name:storage=1",
      "StorePoolMetadataRequest.storage_name:storage=1",
      "ListPoolMetadataRequest.storage_name:storage=1",
      "ListPoolUpstreamsRequest.storage_name:storage=1",
      "CreateObjectPoolRequest.object_pool:target",
      "CreateObjectPoolRequest.origin:additional",
      "DeleteObjectPoolRequest.object_pool:target",
      "LinkRepositoryToObjectPoolRequest.object_pool:additional",
      "LinkRepositoryToObjectPoolRequest.repository:target",
      "DisconnectGitAlternatesRequest.repository:target",
      "FetchIntoObjectPoolRequest.origin:additional",
      "FetchIntoObjectPoolRequest.object_pool:target",
      "GetObjectPoolRequest.repository:target",
      "UserCreateBranchRequest.repository:target",
      "UserUpdateBranchRequest.repository:target",
      "UserDeleteBranchRequest.repository:target",
      "UserDeleteTagRequest.repository:target",
      "UserCreateTagRequest.repository:target",
      "UserMergeBranchRequest.repository:target",
      "UserMergeToRefRequest.repository:target",
      "UserRebaseToRefRequest.repository:target",
      "UserFFBranchRequest.repository:target",
      "UserCherryPickRequest.repository:target",
      "UserRevertRequest.repository:target",
      "UserCommitFilesRequestHeader.repository:target",
      "UserRebaseConfirmableRequest.Header.repository:target",
      "UserSquashRequest.repository:target",
      "UserApplyPatchRequest.Header.repository:target",
      "UserUpdateSubmoduleRequest.repository:target",
      "BackupPartitionRequest.storage_name:storage=1",
      "BackupPartitionRequest.partition_id:partition_id",
      "ListPartitionsRequest.storage_name:storage=1",
      "UpdateRemoteMirrorRequest.repository:target",
      "FindRemoteRepositoryRequest.storage_name:storage=1",
      "FindRemoteRootRefRequest.repository:target",
      "InfoRefsRequest.repository:target",
      "PostUploadPackWithSidechannelRequest.repository:target",
      "AdvertiseBundleURIRequest.repository:target",
      "PostReceivePackRequest.repository:target",
      "SSHUploadPackWithSidechannelRequest.repository:target",
      "SSHReceivePackRequest.repository:target",
      "SSHUploadArchiveRequest.repository:target",
      "VoteTransactionRequest.repository:target",
      "StopTransactionRequest.repository:target",
  };
  // Equality works in both directions: an option lost from the schema fails, and so does one added
  // to it without a string above.
  EXPECT_EQ(RoutingFields(ServiceFiles()), want);
  // The router's own services name repositories without routing them.
  EXPECT_EQ(RoutingFields({"kestrane.proto", "server.proto"}), std::set<std::string>{});
}

TEST(SchemaFields, SampleFieldsHaveTheirNumbersTypesAndOptions) {
  // One expected field. The trailing members default to a plain single field outside any oneof,
  // and giving a later one means filling in those before it. The branch row of
  // UserMergeToRefRequest ends in "", false, true: no type name, not repeated, deprecated.
  struct Case {
    std::string message;
    std::string field;
    int number;
    FieldDescriptor::Type type;
    std::string type_name = "";  // of message and enum fields
    bool repeated = false;
    bool deprecated = false;
    std::string oneof = "";
  };
  // Strings and bytes have the same wire form, so a mix-up would not show in the encoding. The
  // difference lies in the content: a proto3 string must be valid UTF-8, while a bytes field, such
  // as a branch name here, may hold anything.
  const auto S = FieldDescriptor::TYPE_STRING;
  const auto B = FieldDescriptor::TYPE_BYTES;
  const auto BOOL = FieldDescriptor::TYPE_BOOL;
  const auto I32 = FieldDescriptor::TYPE_INT32;
  const auto I64 = FieldDescriptor::TYPE_INT64;
  const auto U64 = FieldDescriptor::TYPE_UINT64;
  const auto MSG = FieldDescriptor::TYPE_MESSAGE;
  const auto E = FieldDescriptor::TYPE_ENUM;
  const std::string ts = "google.protobuf.Timestamp";
  // Message names leave out the package and reach nested messages with a dot, as in
  // UserApplyPatchRequest.Header. A number cannot be carried over from a similar message: sign is
  // 10 in UserMergeBranchRequest, 13 in UserCherryPickRequest and 11 in UserRevertRequest.
  const Case cases[] = {
      // Operations.
      {"UserCreateBranchRequest", "start_point", 4, B},
      {"UserUpdateBranchRequest", "oldrev", 5, B},
      {"UserCreateTagRequest", "timestamp", 7, MSG, ts},
      {"UserMergeBranchRequest", "apply", 6, BOOL},
      {"UserMergeBranchRequest", "sign", 10, BOOL},
      {"UserMergeBranchResponse", "branch_update", 3, MSG, "ostrel.OperationBranchUpdate"},
      {"UserMergeToRefRequest", "branch", 4, B, "", false, true},
      {"UserMergeToRefRequest", "allow_conflicts", 8, BOOL, "", false, true},
      {"UserMergeToRefRequest", "expected_old_oid", 10, S},
      {"UserRebaseToRefRequest", "target_ref", 5, B},
      {"UserRebaseToRefRequest", "first_parent_ref", 7, B},
      {"UserRebaseToRefRequest", "timestamp", 9, MSG, ts},
      {"UserFFBranchRequest", "branch", 4, B},
      {"UserCherryPickRequest", "commit", 3, MSG, "ostrel.GitCommit"},
      {"UserCherryPickRequest", "start_repository", 7, MSG, "ostrel.Repository"},
      {"UserCherryPickRequest", "commit_author_email", 12, B},
      {"UserCherryPickRequest", "sign", 13, BOOL},
      {"UserRevertRequest", "sign", 11, BOOL},
      {"UserRevertResponse", "create_tree_error_code", 5, E, "ostrel.UserRevertResponse.CreateTreeError"},
      {"UserCommitFilesActionHeader", "action", 1, E, "ostrel.UserCommitFilesActionHeader.ActionType"},
      {"UserCommitFilesActionHeader", "infer_content", 6, BOOL},
      {"UserCommitFilesAction", "content", 2, B, "", false, false, "user_commit_files_action_payload"},
      {"UserCommitFilesRequestHeader", "start_sha", 10, S},
      {"UserCommitFilesRequestHeader", "sign", 13, BOOL},
      {"UserCommitFilesRequest", "header", 1, MSG, "ostrel.UserCommitFilesRequestHeader", false, false,
       "user_commit_files_request_payload"},
      {"UserCommitFilesError", "index_update", 2, MSG, "ostrel.IndexError", false, false, "error"},
      {"UserRebaseConfirmableRequest", "apply", 2, BOOL, "", false, false, "user_rebase_confirmable_request_payload"},
      {"UserRebaseConfirmableRequest.Header", "rebase_id", 3, S, "", false, true},
      {"UserRebaseConfirmableRequest.Header", "git_push_options", 8, S, "", true},
      {"UserRebaseConfirmableRequest.Header", "base_commit_id", 10, S},
      {"UserRebaseConfirmableResponse", "rebase_applied", 2, BOOL, "", false, false,
       "user_rebase_confirmable_response_payload"},
      {"UserSquashRequest", "start_sha", 5, S},
      {"UserSquashRequest", "author", 7, MSG, "ostrel.User"},
      {"UserSquashError", "resolve_revision", 1, MSG, "ostrel.ResolveRevisionError", false, false, "error"},
      {"UserApplyPatchRequest", "patches", 2, B, "", false, false, "user_apply_patch_request_payload"},
      {"UserApplyPatchRequest.Header", "expected_old_oid", 5, S},
      {"UserUpdateSubmoduleResponse", "commit_error", 4, S},
      {"UserUpdateSubmoduleError", "path_error", 3, MSG, "ostrel.PathError", false, false, "error"},
      // Diff.
      {"CommitDiffRequest", "paths", 5, B, "", true},
      {"CommitDiffRequest", "max_patch_bytes", 14, I32},
      {"CommitDiffRequest", "max_patch_bytes_for_file_extension", 16, MSG,
       "ostrel.CommitDiffRequest.MaxPatchBytesForFileExtensionEntry", true},
      {"CommitDiffRequest", "whitespace_changes", 17, E, "ostrel.CommitDiffRequest.WhitespaceChanges"},
      {"CommitDiffRequest", "collect_all_paths", 18, BOOL},
      {"CommitDiffResponse", "raw_patch_data", 9, B},
      {"CommitDiffResponse", "lines_removed", 15, I32},
      {"CommitDeltaRequest", "paths", 4, B, "", true},
      {"DiffStatsRequest", "whitespace_changes", 4, E, "ostrel.DiffStatsRequest.WhitespaceChanges"},
      {"FindChangedPathsRequest", "commits", 2, S, "", true, true},
      {"FindChangedPathsRequest", "diff_filters", 6, E, "ostrel.FindChangedPathsRequest.DiffStatus", true},
      {"FindChangedPathsRequest.Request", "commit_request", 2, MSG,
       "ostrel.FindChangedPathsRequest.Request.CommitRequest", false, false, "type"},
      {"ChangedPaths", "commit_id", 9, S},
      {"GetPatchIDRequest", "old_revision", 2, B},
      {"RangeDiffRequest", "base_with_revisions", 4, MSG, "ostrel.BaseWithRevisions", false, false, "range_spec"},
      {"RangeDiffResponse", "commit_message_title", 7, S},
      {"RangeDiffResponse", "end_of_patch", 9, BOOL},
      {"DiffBlobsRequest", "raw_info", 6, MSG, "ostrel.ChangedPaths", true},
      {"DiffBlobsRequest", "patch_bytes_limit", 5, I32},
      {"DiffBlobsResponse", "status", 4, E, "ostrel.DiffBlobsResponse.Status"},
      // Other files: numbers that differ between look-alike messages, or
      // skip a free number.
      {"PreReceiveHookRequest", "stdin", 4, B},
      {"PreReceiveHookRequest", "git_push_options", 5, S, "", true},
      {"PostReceiveHookRequest", "stdin", 3, B},
      {"ReceiveReportHookRequest", "git_push_options", 4, S, "", true},
      {"PackObjectsHookWithSidechannelRequest", "environment_variables", 8, S, "", true},
      {"SignalPostReceiveReadyRequest", "transaction_id", 2, U64},
      {"VoteTransactionRequest", "transaction_id", 2, U64},
      {"VoteTransactionRequest", "phase", 5, E, "ostrel.VoteTransactionRequest.Phase"},
      {"DatalossResponse", "repositories", 2, MSG, "ostrel.DatalossResponse.Repository", true},
      {"GetRepositoryMetadataResponse.Replica", "generation", 4, I64},
      {"GetRepositoryMetadataResponse.Replica", "verified_at", 7, MSG, ts},
      {"MarkUnverifiedRequest", "storage", 3, MSG, "ostrel.MarkUnverifiedRequest.Storage", false, false, "selector"},
      {"ReadinessCheckResponse", "failure_response", 2, MSG, "ostrel.ReadinessCheckResponse.Failure", false, false,
       "Result"},
      {"ServerInfoResponse.StorageStatus", "replication_factor", 6, FieldDescriptor::TYPE_UINT32},
      {"PostReceivePackRequest", "data", 2, B},
      {"SSHReceivePackRequest", "stdin", 2, B},
      {"SSHReceivePackRequest", "git_config_options", 7, S, "", true},
      {"ConflictFileHeader", "commit_oid", 2, S},
      {"ResolveConflictsRequestHeader", "target_repository", 3, MSG, "ostrel.Repository"},
      {"FetchIntoObjectPoolRequest", "object_pool", 2, MSG, "ostrel.ObjectPool"},
      {"ListPoolUpstreamsResponse", "upstreams", 1, MSG, "ostrel.ListPoolUpstreamsResponse.UpstreamsEntry", true},
      {"FindRemoteRootRefRequest", "resolved_address", 6, S},
      {"ApplyBfgObjectMapStreamResponse.Entry", "type", 1, E, "ostrel.ObjectType"},
  };
  for (const auto& c : cases) {
    const auto* field = Msg("ostrel." + c.message).FindFieldByName(c.field);
    // The lookup gives null for a name the message does not declare, and the checks below
    // dereference the field.
    ASSERT_NE(field, nullptr) << c.message << "." << c.field;
    SCOPED_TRACE(field->full_name());
    EXPECT_EQ(field->number(), c.number);
    EXPECT_EQ(field->type(), c.type);
    // Only message and enum fields have a type name. For a scalar both pointers stay null and the
    // comparison is with "", so a row fails when it names a type for a scalar as well as when it
    // forgets one for a message.
    const auto* type = c.type == MSG ? field->message_type() : nullptr;
    const auto* enum_type = c.type == E ? field->enum_type() : nullptr;
    EXPECT_EQ(type ? type->full_name() : enum_type ? enum_type->full_name() : "", c.type_name);
    // A map field counts as repeated, with its entry message as the type, so the map rows expect
    // both true and an "Entry" name.
    EXPECT_EQ(field->is_repeated(), c.repeated);
    EXPECT_EQ(field->options().deprecated(), c.deprecated);
    // containing_oneof() is null outside a oneof, hence the test before the name is read. A proto3
    // optional field would show here too, because protobuf places it in a synthetic oneof of its
    // own.
    EXPECT_EQ(field->containing_oneof() ? field->containing_oneof()->name() : "", c.oneof);
  }
}

// Looks at maps from two sides: in the descriptors a map is a repeated nested message, while the
// C++ accessors present it as a container with keys.
TEST(SchemaFields, MapsAreEntryMessagesWithKeyOneAndValueTwo) {
  struct Case {
    std::string entry;
    FieldDescriptor::Type value;
  };
  const Case cases[] = {
      {"ostrel.CommitDiffRequest.MaxPatchBytesForFileExtensionEntry", FieldDescriptor::TYPE_INT32},
      {"ostrel.ListPoolUpstreamsResponse.UpstreamsEntry", FieldDescriptor::TYPE_STRING},
  };
  for (const auto& c : cases) {
    const auto& entry = Msg(c.entry);
    SCOPED_TRACE(c.entry);
    // The flag tells a real map from a repeated message that merely has the same two fields;
    // map_key() and map_value() have a meaning only when it is set.
    EXPECT_TRUE(entry.options().map_entry());
    ASSERT_EQ(entry.field_count(), 2);
    EXPECT_EQ(entry.map_key()->name(), "key");
    EXPECT_EQ(entry.map_key()->number(), 1);
    EXPECT_EQ(entry.map_key()->type(), FieldDescriptor::TYPE_STRING);
    EXPECT_EQ(entry.map_value()->name(), "value");
    EXPECT_EQ(entry.map_value()->number(), 2);
    EXPECT_EQ(entry.map_value()->type(), c.value);
  }

  CommitDiffRequest request;
  (*request.mutable_max_patch_bytes_for_file_extension())[".gz"] = 10'000'000;
  // On the wire the entry travels as a nested message, with ".gz" in field 1 and 10000000 in field
  // 2, and becomes a map entry again on parsing.
  CommitDiffRequest decoded;
  ASSERT_TRUE(decoded.ParseFromString(request.SerializeAsString()));
  // at() needs the key to be present, unlike operator[], which would insert a zero value.
  EXPECT_EQ(decoded.max_patch_bytes_for_file_extension().at(".gz"), 10'000'000);
}

// Every reservation of the service files, so that a dropped or a new one
// shows.
TEST(SchemaFields, ReservedNumbersAndNames) {
  // Each text holds the reserved numbers, a bar, then the reserved names. For
  // FindRemoteRootRefRequest the loops below write "2 ", "5 ", "|", " remote" and " http_host",
  // which gives "2 5 | remote http_host". A message that reserves numbers but no names ends at the
  // bar, as in "8 |".
  const std::map<std::string, std::string> want = {
      {"ostrel.UpdateRemoteMirrorRequest", "2 | ref_name"},
      {"ostrel.UpdateRemoteMirrorRequest.Remote", "3 | http_host"},
      {"ostrel.FindRemoteRootRefRequest", "2 5 | remote http_host"},
      {"ostrel.UserCreateBranchResponse", "2 | pre_receive_error"},
      {"ostrel.UserDeleteBranchResponse", "1 | pre_receive_error"},
      {"ostrel.UserCreateTagResponse", "2 3 | exists pre_receive_error"},
      {"ostrel.UserMergeBranchResponse", "2 4 | pre_receive_error"},
      {"ostrel.UserMergeToRefResponse", "2 | pre_receive_error"},
      {"ostrel.UserCherryPickResponse",
       "2 3 4 5 | create_tree_error commit_error pre_receive_error create_tree_error_code"},
      {"ostrel.UserRebaseConfirmableResponse", "3 4 | pre_receive_error git_error"},
      {"ostrel.UserSquashRequest", "3 4 | squash_id"},
      {"ostrel.UserSquashResponse", "2 3 | pre_receive_error git_error"},
      {"ostrel.UserUpdateSubmoduleResponse", "3 | create_tree_error"},
      {"ostrel.CommitDiffRequest", "4 | ignore_whitespace_change"},
      {"ostrel.CommitDiffResponse", "8 |"},
      {"ostrel.ConflictFileHeader", "1 |"},
      {"ostrel.FetchIntoObjectPoolRequest", "3 | repack"},
  };
  std::map<std::string, std::string> got;
  for (const auto& name : ServiceFiles()) {
    for (const auto* message : AllMessages(File(name))) {
      for (int i = 0; i < message->enum_type_count(); ++i) {
        // The map covers messages only, so reservations in their enums are ruled out by count:
        // ranges and names together must be 0.
        EXPECT_EQ(message->enum_type(i)->reserved_range_count() + message->enum_type(i)->reserved_name_count(), 0)
            << message->enum_type(i)->full_name();
      }
      // Messages without reservations stay out of the map, so the expected list holds just those
      // that have some.
      if (message->reserved_range_count() == 0 && message->reserved_name_count() == 0) continue;
      std::string text;
      for (int i = 0; i < message->reserved_range_count(); ++i) {
        const auto* range = message->reserved_range(i);
        // The end of a message's reserved range is exclusive: reserving 2 gives start 2 and end 3.
        // Only the start goes into the text, so a wider range has to fail here; 2 to 4 would
        // otherwise be written as a plain "2".
        EXPECT_EQ(range->end, range->start + 1) << message->full_name() << ": one number per range";
        text += std::to_string(range->start) + " ";
      }
      text += "|";
      for (int i = 0; i < message->reserved_name_count(); ++i) text += " " + message->reserved_name(i);
      got[message->full_name()] = text;
    }
  }
  EXPECT_EQ(got, want);
}

TEST(SchemaFields, EnumsDeclareTheirValues) {
  using Values = std::vector<std::pair<std::string, int>>;
  // Shared by three enums, those of CommitDiffRequest, DiffStatsRequest and DiffBlobsRequest. Each
  // has its own full name in the map, so they are still checked separately.
  const Values whitespace = {
      {"WHITESPACE_CHANGES_UNSPECIFIED", 0}, {"WHITESPACE_CHANGES_IGNORE", 1}, {"WHITESPACE_CHANGES_IGNORE_ALL", 2}};
  // Similar enums do not agree on numbers. ChangedPaths.Status has ADDED at 0, while
  // FindChangedPathsRequest.DiffStatus keeps 0 for unspecified and has DIFF_STATUS_ADDED at 1, so
  // a cast between them is off by one. In the same way PREPARED is 0 in
  // ReferenceTransactionHookRequest.State, but PREPARED_PHASE is 1 in
  // VoteTransactionRequest.Phase.
  const std::map<std::string, Values> want = {
      {"ostrel.VoteTransactionRequest.Phase",
       {{"UNKNOWN_PHASE", 0},
        {"PREPARED_PHASE", 1},
        {"COMMITTED_PHASE", 2},
        {"SYNCHRONIZED_PHASE", 3},
        {"PREPARING_PHASE", 4}}},
      {"ostrel.VoteTransactionResponse.TransactionState", {{"COMMIT", 0}, {"ABORT", 1}, {"STOP", 2}}},
      {"ostrel.ReferenceTransactionHookRequest.State",
       {{"PREPARED", 0}, {"COMMITTED", 1}, {"ABORTED", 2}, {"PREPARING", 3}}},
      {"ostrel.UserRevertResponse.CreateTreeError", {{"NONE", 0}, {"EMPTY", 1}, {"CONFLICT", 2}}},
      {"ostrel.UserCommitFilesActionHeader.ActionType",
       {{"CREATE", 0}, {"CREATE_DIR", 1}, {"UPDATE", 2}, {"MOVE", 3}, {"DELETE", 4}, {"CHMOD", 5}}},
      {"ostrel.CommitDiffRequest.DiffMode", {{"DEFAULT", 0}, {"WORDDIFF", 1}}},
      {"ostrel.CommitDiffRequest.WhitespaceChanges", whitespace},
      {"ostrel.DiffStatsRequest.WhitespaceChanges", whitespace},
      {"ostrel.FindChangedPathsRequest.MergeCommitDiffMode",
       {{"MERGE_COMMIT_DIFF_MODE_UNSPECIFIED", 0},
        {"MERGE_COMMIT_DIFF_MODE_INCLUDE_MERGES", 1},
        {"MERGE_COMMIT_DIFF_MODE_ALL_PARENTS", 2}}},
      {"ostrel.FindChangedPathsRequest.DiffStatus",
       {{"DIFF_STATUS_UNSPECIFIED", 0},
        {"DIFF_STATUS_ADDED", 1},
        {"DIFF_STATUS_MODIFIED", 2},
        {"DIFF_STATUS_DELETED", 3},
        {"DIFF_STATUS_TYPE_CHANGE", 4},
        {"DIFF_STATUS_COPIED", 5},
        {"DIFF_STATUS_RENAMED", 6}}},
      {"ostrel.ChangedPaths.Status",
       {{"ADDED", 0}, {"MODIFIED", 1}, {"DELETED", 2}, {"TYPE_CHANGE", 3}, {"COPIED", 4}, {"RENAMED", 5}}},
      {"ostrel.RangeDiffResponse.Comparator",
       {{"COMPARATOR_EQUAL_UNSPECIFIED", 0},
        {"COMPARATOR_GREATER_THAN", 1},
        {"COMPARATOR_LESS_THAN", 2},
        {"COMPARATOR_NOT_EQUAL", 3}}},
      {"ostrel.DiffBlobsRequest.DiffMode", {{"DIFF_MODE_UNSPECIFIED", 0}, {"DIFF_MODE_WORD", 1}}},
      {"ostrel.DiffBlobsRequest.WhitespaceChanges", whitespace},
      {"ostrel.DiffBlobsResponse.Status", {{"STATUS_INCOMPLETE", 0}, {"STATUS_END_OF_PATCH", 1}}},
  };
  std::map<std::string, Values> got;
  for (const auto& name : ServiceFiles()) {
    const auto& file = File(name);
    // The walk below visits only enums inside messages, so a top-level one would not reach the
    // map; the count brings it to notice.
    EXPECT_EQ(file.enum_type_count(), 0) << name << " declares no top-level enum";
    for (const auto* message : AllMessages(file)) {
      for (int i = 0; i < message->enum_type_count(); ++i) {
        const auto* e = message->enum_type(i);
        // The key is the full name because short names repeat: WhitespaceChanges and DiffMode each
        // occur in more than one message.
        got[e->full_name()] = EnumValues(*e);
      }
    }
  }
  EXPECT_EQ(got, want);
}

// ---------------------------------------------------------------------------
// Declaration order.

TEST(SchemaOrder, TopLevelMessagesFollowTheFileOrder) {
  // clang-format off
  const std::vector<std::string> operations = {
      "UserCreateBranchRequest", "UserCreateBranchResponse", "UserCreateBranchError",
      "UserUpdateBranchRequest", "UserUpdateBranchResponse", "UserDeleteBranchRequest",
      "UserDeleteBranchResponse", "UserDeleteBranchError", "UserDeleteTagRequest",
      "UserDeleteTagResponse", "UserCreateTagRequest", "UserCreateTagResponse",
      "UserCreateTagError", "UserMergeBranchRequest", "UserMergeBranchResponse",
      "UserMergeBranchError", "UserMergeToRefRequest", "UserMergeToRefResponse",
      "UserMergeToRefError", "UserRebaseToRefRequest", "UserRebaseToRefResponse",
      "OperationBranchUpdate", "UserFFBranchError", "UserFFBranchRequest",
      "UserFFBranchResponse", "UserCherryPickRequest", "UserCherryPickResponse",
      "UserCherryPickError", "UserRevertRequest", "UserRevertResponse",
      "UserRevertError", "UserCommitFilesActionHeader", "UserCommitFilesAction",
      "UserCommitFilesRequestHeader", "UserCommitFilesRequest", "UserCommitFilesResponse",
      "UserCommitFilesError", "UserRebaseConfirmableRequest", "UserRebaseConfirmableResponse",
      "UserSquashRequest", "UserSquashResponse", "UserRebaseConfirmableError",
      "UserSquashError", "UserApplyPatchRequest", "UserApplyPatchError",
      "UserApplyPatchResponse", "UserUpdateSubmoduleRequest", "UserUpdateSubmoduleResponse",
      "UserUpdateSubmoduleError"};
  // clang-format on
  EXPECT_EQ(TopLevelMessageNames(File("operations.proto")), operations);
  // The parentheses around the vector are needed: the preprocessor does not treat braces as
  // grouping and would split the macro arguments at the commas. The order is that of the messages,
  // not of the RPCs: the pair of ReceiveReportHook comes second here, while the RPC is sixth in
  // its service.
  EXPECT_EQ(TopLevelMessageNames(File("hook.proto")),
            (std::vector<std::string>{"PreReceiveHookRequest", "PreReceiveHookResponse", "ReceiveReportHookRequest",
                                      "ReceiveReportHookResponse", "PostReceiveHookRequest", "PostReceiveHookResponse",
                                      "UpdateHookRequest", "UpdateHookResponse", "ReferenceTransactionHookRequest",
                                      "ReferenceTransactionHookResponse", "PackObjectsHookWithSidechannelRequest",
                                      "PackObjectsHookWithSidechannelResponse", "SignalPostReceiveReadyRequest",
                                      "SignalPostReceiveReadyResponse"}));
  // Five RPCs need only four pairs of messages, because both InfoRefs RPCs use the first pair.
  EXPECT_EQ(
      TopLevelMessageNames(File("smarthttp.proto")),
      (std::vector<std::string>{"InfoRefsRequest", "InfoRefsResponse", "PostUploadPackWithSidechannelRequest",
                                "PostUploadPackWithSidechannelResponse", "AdvertiseBundleURIRequest",
                                "AdvertiseBundleURIResponse", "PostReceivePackRequest", "PostReceivePackResponse"}));
  EXPECT_EQ(TopLevelMessageNames(File("ssh.proto")),
            (std::vector<std::string>{"SSHUploadPackWithSidechannelRequest", "SSHUploadPackWithSidechannelResponse",
                                      "SSHReceivePackRequest", "SSHReceivePackResponse", "SSHUploadArchiveRequest",
                                      "SSHUploadArchiveResponse"}));
  // Nested messages such as ServerInfoResponse.StorageStatus and ReadinessCheckResponse.Failure do
  // not appear among the top-level names.
  EXPECT_EQ(TopLevelMessageNames(File("server.proto")),
            (std::vector<std::string>{"ServerInfoRequest", "ServerInfoResponse", "DiskStatisticsRequest",
                                      "DiskStatisticsResponse", "ReadinessCheckRequest", "ReadinessCheckResponse",
                                      "ServerSignatureRequest", "ServerSignatureResponse"}));

  // The only nested messages of the operations.
  EXPECT_EQ(
      NestedMessageNames(File("operations.proto")),
      (std::vector<std::string>{"ostrel.UserRebaseConfirmableRequest.Header", "ostrel.UserApplyPatchRequest.Header"}));
}

// ---------------------------------------------------------------------------
// Wire behaviour.

// stdin, stdout and stderr are also C library macros; the generated
// accessors keep the field names, and the C streams stay usable beside them.
TEST(SchemaWire, StandardStreamFieldsKeepTheirNamesAndNumbers) {
  PreReceiveHookRequest pre;
  pre.set_stdin("a");
  // Comparing with bytes built by hand checks the field number and the wire type. A round trip
  // through the same class would succeed even with a wrong number.
  EXPECT_EQ(pre.SerializeAsString(), Wire().Bytes(4, "a").str());
  PostReceiveHookRequest post;
  post.set_stdin("b");
  post.add_git_push_options("ci.skip");
  // Field 4 holds push options here but stdin in PreReceiveHookRequest, so the two requests cannot
  // stand in for each other even though both would parse.
  EXPECT_EQ(post.SerializeAsString(), Wire().Bytes(3, "b").Bytes(4, "ci.skip").str());
  ReceiveReportHookRequest report;
  report.mutable_stdin()->append("c");
  EXPECT_EQ(report.SerializeAsString(), Wire().Bytes(3, "c").str());
  SSHReceivePackRequest ssh;
  ssh.set_stdin("d");
  EXPECT_EQ(ssh.SerializeAsString(), Wire().Bytes(2, "d").str());

  SSHUploadArchiveResponse out;
  // The exit status is a message in field 3, so its bytes are built first and then embedded: the
  // inner field 1 holds 2, which exit_status().value() returns.
  ASSERT_TRUE(out.ParseFromString(Wire().Bytes(1, "out").Bytes(2, "err").Bytes(3, Wire().Varint(1, 2).str()).str()));
  EXPECT_EQ(out.stdout(), "out");
  EXPECT_EQ(out.stderr(), "err");
  EXPECT_EQ(out.exit_status().value(), 2);
  // The descriptor shows whether the schema's own name survived, which the C++ accessor alone
  // would not prove.
  EXPECT_EQ(UpdateHookResponse::descriptor()->FindFieldByNumber(1)->json_name(), "stdout");

  // After the generated headers the three names must still mean the C streams, or these
  // comparisons would not compile or hold.
  EXPECT_NE(stdin, nullptr);
  EXPECT_NE(stdout, nullptr);
  EXPECT_NE(stderr, nullptr);
}

// Numbers that are reserved or were never used decode as undeclared fields,
// are not read as any declared field, and are written out again.
TEST(SchemaWire, FreeAndReservedNumbersStayUndeclared) {
  // A message type, given by its default instance, and an encoding to put through it. Default
  // instances live as long as the program, so a plain pointer is enough.
  struct Case {
    const Message* prototype;
    std::string bytes;
  };
  // Some rows mix declared and free numbers, with the declared ones first. The C++ serializer
  // writes unknown fields after the known ones, and the output is compared byte for byte. In
  // UserCreateTagRequest 2 is declared and 6 is not, so 2 followed by 6 is the order that comes
  // back.
  const Case cases[] = {
      {&FetchIntoObjectPoolRequest::default_instance(), Wire().Varint(3, 1).str()},
      {&UserCreateTagRequest::default_instance(), Wire().Bytes(2, "v1").Bytes(6, "x").str()},
      {&UserDeleteBranchResponse::default_instance(), Wire().Bytes(1, "hook said no").str()},
      {&UserCreateTagResponse::default_instance(), Wire().Varint(2, 1).Bytes(3, "no").str()},
      {&UpdateRemoteMirrorRequest::default_instance(), Wire().Bytes(2, "refs/heads/main").str()},
      {&UpdateRemoteMirrorRequest_Remote::default_instance(), Wire().Bytes(1, "https://x").Bytes(3, "host").str()},
      {&FindRemoteRootRefRequest::default_instance(), Wire().Bytes(2, "origin").Bytes(5, "host").str()},
      {&DatalossResponse::default_instance(), Wire().Bytes(1, "old").str()},
      {&GetRepositoryMetadataResponse_Replica::default_instance(), Wire().Varint(3, 9).str()},
      {&CommitDiffRequest::default_instance(), Wire().Varint(4, 1).str()},
      {&CommitDiffResponse::default_instance(), Wire().Bytes(8, "x").str()},
      {&RangeDiffResponse::default_instance(), Wire().Bytes(1, "abc").Bytes(5, "x").str()},
      {&ConflictFileHeader::default_instance(), Wire().Bytes(1, "x").str()},
      {&UserRebaseToRefRequest::default_instance(), Wire().Bytes(4, "main").Bytes(6, "msg").Varint(8, 1).str()},
      {&PreReceiveHookRequest::default_instance(), Wire().Bytes(3, "x").str()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prototype->GetTypeName());
    // New() makes an empty message of the prototype's type and gives it to the caller to own, so
    // one loop serves types it does not name.
    std::unique_ptr<Message> m(c.prototype->New());
    ASSERT_TRUE(m->ParseFromString(c.bytes));
    // Parsing succeeds with unknown numbers, so this shows where they went. If a row's only free
    // number came into use, it would be read as that field and the set would be empty.
    EXPECT_FALSE(m->GetReflection()->GetUnknownFields(*m).empty());
    EXPECT_EQ(m->SerializeAsString(), c.bytes);
  }

  UserCreateTagRequest tag;
  // Takes the second row by its position, so the first two rows must keep their places. Field 2
  // lands in tag_name, while field 6 reaches neither message nor timestamp, which has the
  // neighbouring number 7.
  ASSERT_TRUE(tag.ParseFromString(cases[1].bytes));
  EXPECT_EQ(tag.tag_name(), "v1");
  EXPECT_FALSE(tag.has_timestamp());
  EXPECT_EQ(tag.message(), "");
}

TEST(SchemaWire, UndeclaredEnumNumbersAreKept) {
  struct Case {
    const Message* prototype;
    int field;
    int number;
  };
  // Five rows use the first number after the declared ones: ReferenceTransactionHookRequest.State
  // ends at 3 and is tried with 4. The phase of VoteTransactionRequest ends at 4 and is tried with
  // 9. When an enum grows to include the tried number, its row needs another one.
  const Case cases[] = {
      {&ReferenceTransactionHookRequest::default_instance(), 4, 4},
      {&VoteTransactionRequest::default_instance(), 5, 9},
      {&VoteTransactionResponse::default_instance(), 1, 3},
      {&UserCommitFilesActionHeader::default_instance(), 1, 6},
      {&DiffBlobsResponse::default_instance(), 4, 2},
      {&ChangedPaths::default_instance(), 2, 6},
  };
  // A peer that knows more values may send one, and the field must keep that number instead of
  // falling back to 0.
  for (const auto& c : cases) ExpectUndeclaredEnumNumberKept(*c.prototype, c.field, c.number);
}

TEST(SchemaWire, ZeroValuesReadAsTheirMeaning) {
  EXPECT_EQ(PackObjectsHookWithSidechannelResponse().ByteSizeLong(), 0u);
  EXPECT_EQ(SignalPostReceiveReadyResponse().ByteSizeLong(), 0u);

  // An empty vote answer means commit, and a request without state reads as
  // prepared.
  VoteTransactionResponse vote;
  ASSERT_TRUE(vote.ParseFromString(""));
  EXPECT_EQ(vote.state(), VoteTransactionResponse::COMMIT);
  // PREPARED, CREATE and ADDED are number 0, like COMMIT above. Renumbering one of them would
  // change the meaning of messages that leave the field out.
  EXPECT_EQ(ReferenceTransactionHookRequest().state(), ReferenceTransactionHookRequest::PREPARED);
  EXPECT_EQ(UserCommitFilesActionHeader().action(), UserCommitFilesActionHeader::CREATE);
  EXPECT_EQ(ChangedPaths().status(), ChangedPaths::ADDED);

  // A successful revert carries its branch update alone.
  UserRevertResponse revert;
  revert.mutable_branch_update()->set_commit_id("abc");
  // NONE is 0, so it is not written even though it is set explicitly.
  revert.set_create_tree_error_code(UserRevertResponse::NONE);
  // The inner message takes 5 bytes: a tag, a length of 3 and "abc". The outer one adds its tag
  // and a length of 5, which makes 7 in all; a written error code would make it longer.
  EXPECT_EQ(revert.SerializeAsString(), Wire().Bytes(1, Wire().Bytes(1, "abc").str()).str());

  // An absent pool is a valid answer, distinct from an empty one.
  GetObjectPoolResponse none, empty;
  // Calling the mutable accessor is enough to mark the field as present, with nothing set inside
  // it.
  empty.mutable_object_pool();
  EXPECT_FALSE(none.has_object_pool());
  // Reading through an unset message field gives default instances at each step, so the chain ends
  // in an empty string and not in a null dereference.
  EXPECT_EQ(none.object_pool().repository().relative_path(), "");
  // The unset form has no bytes, the empty one a tag and a length of 0. The path reads as empty in
  // both, so a reader has to ask has_object_pool() to tell them apart.
  EXPECT_NE(none.SerializeAsString(), empty.SerializeAsString());

  // A replica that was never verified has no timestamp at all.
  GetRepositoryMetadataResponse::Replica replica;
  // Setting a plain number to 0 leaves no trace: generation 0 and an unset generation encode
  // alike. The message field verified_at does record whether it was set.
  replica.set_generation(0);
  EXPECT_FALSE(replica.has_verified_at());
  EXPECT_EQ(replica.ByteSizeLong(), 0u);
}

TEST(SchemaWire, OneofArmsReplaceEachOther) {
  UserCommitFilesRequest files;
  files.mutable_action()->set_content("chunk");
  EXPECT_EQ(files.user_commit_files_request_payload_case(), UserCommitFilesRequest::kAction);
  EXPECT_FALSE(files.has_header());
  EXPECT_FALSE(files.header().has_repository());  // reads as the empty header
  // Touching the header drops the action and its content, so one request carries either the header
  // or an action.
  files.mutable_header()->set_branch_name("main");
  EXPECT_EQ(files.user_commit_files_request_payload_case(), UserCommitFilesRequest::kHeader);
  EXPECT_FALSE(files.has_action());

  MarkUnverifiedRequest mark;
  mark.mutable_storage()->set_storage("storage-1");
  mark.set_repository_id(7);
  EXPECT_EQ(mark.selector_case(), MarkUnverifiedRequest::kRepositoryId);
  // Setting the repository ID cleared the storage arm, so only field 1 with the value 7 is written
  // and "storage-1" is gone.
  EXPECT_EQ(mark.SerializeAsString(), Wire().Varint(1, 7).str());

  // Arms that hold an empty value are still set, and survive the wire.
  UserRebaseConfirmableRequest confirm;
  // Outside a oneof a false bool is left out of the encoding. Inside one it is written, here as
  // field 2 with value 0, because the receiver has to learn which arm was chosen.
  confirm.set_apply(false);
  UserRebaseConfirmableRequest decoded;
  ASSERT_TRUE(decoded.ParseFromString(confirm.SerializeAsString()));
  EXPECT_EQ(decoded.user_rebase_confirmable_request_payload_case(), UserRebaseConfirmableRequest::kApply);
  ResolveConflictsRequest piece;
  // The same holds for strings: the empty text is sent as a tag and a length of 0, which differs
  // from a message with no arm set.
  piece.set_files_json("");
  ResolveConflictsRequest piece_decoded;
  ASSERT_TRUE(piece_decoded.ParseFromString(piece.SerializeAsString()));
  EXPECT_EQ(piece_decoded.resolve_conflicts_request_payload_case(), ResolveConflictsRequest::kFilesJson);

  ReadinessCheckResponse ready;
  ready.mutable_failure_response()->add_failed_checks()->set_name("a");
  // The call alone switches the arm and discards the failed check added just before; its return
  // value is not needed.
  ready.mutable_ok_response();
  EXPECT_EQ(ready.Result_case(), ReadinessCheckResponse::kOkResponse);
  EXPECT_FALSE(ready.has_failure_response());
}

}  // namespace
}  // namespace ostrel::schematest
