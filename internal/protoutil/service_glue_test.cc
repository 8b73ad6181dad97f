// The generated glue of the service files: every service registers on a
// server, its client reaches it over a real socket, and an RPC that the
// implementation does not provide answers Unimplemented.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "analysis.ostrel.h"
#include "backup.ostrel.h"
#include "cleanup.ostrel.h"
#include "conflicts.ostrel.h"
#include "diff.ostrel.h"
#include "hook.ostrel.h"
#include "internal.ostrel.h"
#include "internal/base/io.h"
#include "internal/testhelper/rpc.h"
#include "kestrane.ostrel.h"
#include "objectpool.ostrel.h"
#include "operations.ostrel.h"
#include "partition.ostrel.h"
#include "remote.ostrel.h"
#include "server.ostrel.h"
#include "smarthttp.ostrel.h"
#include "ssh.ostrel.h"
#include "transaction.ostrel.h"

namespace ostrel {
namespace {

using Conn = std::shared_ptr<rpc::ClientConn>;

// The error of a unary call, or of the first response of a stream.
template <typename T>
Error Failure(const Result<T>& result) {
  // An empty Error tests false, so a call that succeeds where it should fail is caught by the
  // caller's ASSERT_TRUE on the result.
  return result ? Error() : result.error();
}
// For server-streaming RPCs, whose only request goes out with the opening call. Opening can
// succeed although the method then fails, so the status is looked for in the first Recv as well.
template <typename Stream>
Error FirstRecv(Result<Stream> stream) {
  if (!stream) return stream.error();
  return Failure(stream->Recv());
}
// For client-streaming RPCs: sends one request, then CloseAndRecv ends the sending side and waits
// for the single response or the failure.
template <typename Stream, typename Req>
Error SendThenCloseAndRecv(Result<Stream> stream, const Req& req) {
  if (!stream) return stream.error();
  // A send may already see the status; the answer then comes with the close.
  (void)stream->Send(req);
  return Failure(stream->CloseAndRecv());
}
// For bidirectional RPCs: sends one request and closes the sending side before it receives. The
// errors of Send and CloseSend are dropped because Recv is where the call's own status is read.
template <typename Stream, typename Req>
Error SendThenRecv(Result<Stream> stream, const Req& req) {
  if (!stream) return stream.error();
  (void)stream->Send(req);
  (void)stream->CloseSend();
  return Failure(stream->Recv());
}

// Registers the plain generated base class of each of the sixteen services, with nothing
// overridden, so a call ends in the generated default answer. A new service needs a line here, a
// new method total in the test below and a row in DescriptionsNameServiceAndFile.
void RegisterAll(rpc::Server& server) {
  RegisterAnalysisServiceServer(server, std::make_shared<AnalysisServiceServer>());
  RegisterBackupServiceServer(server, std::make_shared<BackupServiceServer>());
  RegisterCleanupServiceServer(server, std::make_shared<CleanupServiceServer>());
  RegisterConflictsServiceServer(server, std::make_shared<ConflictsServiceServer>());
  RegisterDiffServiceServer(server, std::make_shared<DiffServiceServer>());
  RegisterHookServiceServer(server, std::make_shared<HookServiceServer>());
  RegisterInternalOstrelServer(server, std::make_shared<InternalOstrelServer>());
  RegisterObjectPoolServiceServer(server, std::make_shared<ObjectPoolServiceServer>());
  RegisterOperationServiceServer(server, std::make_shared<OperationServiceServer>());
  RegisterPartitionServiceServer(server, std::make_shared<PartitionServiceServer>());
  RegisterKestraneInfoServiceServer(server, std::make_shared<KestraneInfoServiceServer>());
  RegisterRemoteServiceServer(server, std::make_shared<RemoteServiceServer>());
  RegisterServerServiceServer(server, std::make_shared<ServerServiceServer>());
  RegisterSmartHTTPServiceServer(server, std::make_shared<SmartHTTPServiceServer>());
  RegisterSSHServiceServer(server, std::make_shared<SSHServiceServer>());
  RegisterRefTransactionServer(server, std::make_shared<RefTransactionServer>());
}

// Each call goes from a generated client over the Unix socket to the server's dispatch and on to
// the base class's default, and the status travels the same way back. At least one RPC of every
// registered service is tried.
TEST(ServiceGlue, EveryServiceAnswersUnimplementedThroughItsClient) {
  rpc::Server server;
  RegisterAll(server);
  // The total over all registered services. Adding or removing an RPC in any of them changes it,
  // and so does a registration missing from RegisterAll.
  EXPECT_EQ(server.Methods().size(), 76u);
  testhelper::UnixServer serving(server);
  const Conn conn = serving.Dial();

  // One RPC to try. The name must be the bare method name, because the expected message is built
  // from it; the function hides the differing request, response and stream types behind a plain
  // Error.
  struct Case {
    std::string rpc;
    std::function<Error()> call;
  };
  const Context ctx;
  // The client method's shape decides the helper: one that returns the response goes through
  // Failure, one that takes a request and returns a stream through FirstRecv, and one that takes
  // only the context through a SendThen helper. The lambdas hold conn and ctx by reference, so
  // they must run within this test.
  const Case cases[] = {
      {"CheckBlobsGenerated",
       [&] {
         return SendThenRecv(AnalysisServiceClient(conn).CheckBlobsGenerated(ctx), CheckBlobsGeneratedRequest());
       }},
      {"WriteBackupID", [&] { return Failure(BackupServiceClient(conn).WriteBackupID(ctx, WriteBackupIDRequest())); }},
      {"RewriteHistory",
       [&] { return SendThenCloseAndRecv(CleanupServiceClient(conn).RewriteHistory(ctx), RewriteHistoryRequest()); }},
      {"ListConflictFiles",
       [&] { return FirstRecv(ConflictsServiceClient(conn).ListConflictFiles(ctx, ListConflictFilesRequest())); }},
      {"GetPatchID", [&] { return Failure(DiffServiceClient(conn).GetPatchID(ctx, GetPatchIDRequest())); }},
      {"CommitDiff", [&] { return FirstRecv(DiffServiceClient(conn).CommitDiff(ctx, CommitDiffRequest())); }},
      {"ReceiveReportHook",
       [&] { return SendThenRecv(HookServiceClient(conn).ReceiveReportHook(ctx), ReceiveReportHookRequest()); }},
      {"SignalPostReceiveReady",
       [&] { return Failure(HookServiceClient(conn).SignalPostReceiveReady(ctx, SignalPostReceiveReadyRequest())); }},
      {"WalkRepos", [&] { return FirstRecv(InternalOstrelClient(conn).WalkRepos(ctx, WalkReposRequest())); }},
      {"StorePoolMetadata",
       [&] {
         return SendThenCloseAndRecv(InternalOstrelClient(conn).StorePoolMetadata(ctx), StorePoolMetadataRequest());
       }},
      {"GetObjectPool",
       [&] { return Failure(ObjectPoolServiceClient(conn).GetObjectPool(ctx, GetObjectPoolRequest())); }},
      {"UserCommitFiles",
       [&] {
         return SendThenCloseAndRecv(OperationServiceClient(conn).UserCommitFiles(ctx), UserCommitFilesRequest());
       }},
      {"UserMergeBranch",
       [&] { return SendThenRecv(OperationServiceClient(conn).UserMergeBranch(ctx), UserMergeBranchRequest()); }},
      {"ListPartitions",
       [&] { return Failure(PartitionServiceClient(conn).ListPartitions(ctx, ListPartitionsRequest())); }},
      {"Dataloss", [&] { return FirstRecv(KestraneInfoServiceClient(conn).Dataloss(ctx, DatalossRequest())); }},
      {"UpdateRemoteMirror",
       [&] {
         return SendThenCloseAndRecv(RemoteServiceClient(conn).UpdateRemoteMirror(ctx), UpdateRemoteMirrorRequest());
       }},
      {"ServerInfo", [&] { return Failure(ServerServiceClient(conn).ServerInfo(ctx, ServerInfoRequest())); }},
      {"InfoRefsReceivePack",
       [&] { return FirstRecv(SmartHTTPServiceClient(conn).InfoRefsReceivePack(ctx, InfoRefsRequest())); }},
      {"PostReceivePack",
       [&] { return SendThenRecv(SmartHTTPServiceClient(conn).PostReceivePack(ctx), PostReceivePackRequest()); }},
      {"SSHUploadArchive",
       [&] { return SendThenRecv(SSHServiceClient(conn).SSHUploadArchive(ctx), SSHUploadArchiveRequest()); }},
      {"VoteTransaction",
       [&] { return Failure(RefTransactionClient(conn).VoteTransaction(ctx, VoteTransactionRequest())); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rpc);
    Error err = c.call();
    // Stops the whole test, not just this case, since the checks below need an error to look at.
    ASSERT_TRUE(err) << "the call succeeded";
    EXPECT_EQ(status::Code(err), codes::Unimplemented) << err.Message();
    // The code alone would be the same for every method left out. The name in the text, such as
    // "method WalkRepos not implemented", shows that the call arrived at the intended one.
    EXPECT_EQ(status::Convert(err).message(), "method " + c.rpc + " not implemented");
  }
}

// A server-streaming RPC whose client sends nothing never reaches the
// implementation: the server has no request to hand it.
TEST(ServiceGlue, ServerStreamWithoutRequestFails) {
  // Counts its calls and reports success without sending a response, so a failure seen by the
  // client cannot have come from here.
  class Diff final : public DiffServiceServer {
   public:
    Error RawDiff(const RawDiffRequest&, rpc::ServerWriter<RawDiffResponse>&) override {
      ++calls;
      return Error();
    }
    // Atomic because the server may run the handler on another thread than the one that reads the
    // count at the end.
    std::atomic<int> calls = 0;
  };
  // Kept in a variable, and not made inside the registration call, so the test can still read the
  // count once the server shares the object.
  auto impl = std::make_shared<Diff>();
  rpc::Server server;
  RegisterDiffServiceServer(server, impl);
  testhelper::UnixServer serving(server);

  // The raw stream of a client that closes without sending.
  auto stream = serving.Dial()->NewStream(Context(), rpc::StreamDesc{.client_stream = false, .server_stream = true},
                                          DiffService_RawDiff_FullMethodName);
  ASSERT_TRUE(stream) << stream.error().Message();
  // An Error tests true on failure, so this requires the close itself to succeed; the failure
  // under test must come from RecvMsg.
  ASSERT_FALSE((*stream)->CloseSend());
  RawDiffResponse resp;
  Error err = (*stream)->RecvMsg(resp);
  ASSERT_TRUE(err);
  EXPECT_FALSE(Is(err, ErrEOF)) << "the call must fail, not end cleanly";
  // Together with the error above, this shows that the server refused the call before dispatching
  // it.
  EXPECT_EQ(impl->calls, 0);
}

// A hook stream as the hook executable drives it: parameters first, then
// standard input in chunks; output and the exit code come back.
class EchoHook final : public HookServiceServer {
 public:
  // Reads until the client closes its sending side, and only then answers, with two messages: one
  // for standard output, one for standard error and the exit status.
  Error PreReceiveHook(rpc::ServerReaderWriter<PreReceiveHookRequest, PreReceiveHookResponse>& stream) override {
    // The first message is taken as the header: its repository and push options are used later,
    // and any standard input in it would be ignored. A stream that ends before this message fails
    // the call.
    auto first = stream.Recv();
    if (!first) return first.error();
    std::string input;
    for (;;) {
      auto next = stream.Recv();
      if (!next) {
        // ErrEOF means that the client has closed its side and the input is complete; any other
        // error ends the RPC with that error.
        if (Is(next.error(), ErrEOF)) break;
        return next.error();
      }
      input += next->stdin();
    }
    PreReceiveHookResponse out;
    out.set_stdout(first->repository().relative_path() + ": " + input);
    if (Error err = stream.Send(out)) return err;
    PreReceiveHookResponse done;
    // Index 0 requires at least one push option in the header, which the test below supplies.
    done.set_stderr(first->git_push_options(0));
    // The hook's exit code is ordinary response data: the RPC itself ends without an error
    // although the hook reports 1.
    done.mutable_exit_status()->set_value(1);
    return stream.Send(done);
  }
};

// Plays the client's half of the EchoHook exchange, then calls a method that EchoHook does not
// override.
TEST(ServiceGlue, HookStreamRoundTrip) {
  rpc::Server server;
  RegisterHookServiceServer(server, std::make_shared<EchoHook>());
  testhelper::UnixServer serving(server);
  HookServiceClient client(serving.Dial());

  auto stream = client.PreReceiveHook(Context());
  ASSERT_TRUE(stream) << stream.error().Message();
  PreReceiveHookRequest header;
  header.mutable_repository()->set_relative_path("a.git");
  header.add_git_push_options("ci.skip");
  ASSERT_FALSE(stream->Send(header));
  // Two chunks, so that joining is tested: "0000 1111 " and "refs/heads/main\n" must come back as
  // one line behind the "a.git: " prefix.
  for (const char* chunk : {"0000 1111 ", "refs/heads/main\n"}) {
    PreReceiveHookRequest data;
    data.set_stdin(chunk);
    ASSERT_FALSE(stream->Send(data));
  }
  // This ends the receive loop in EchoHook. Without it the hook would wait for more input while
  // the client waits for output.
  ASSERT_FALSE(stream->CloseSend());

  std::string out, err;
  int exit_code = 0;
  // Gathers responses until the stream ends, without relying on how the output is divided among
  // them. ErrEOF is the clean end; any other error fails the test but still leaves the loop.
  for (;;) {
    auto resp = stream->Recv();
    if (!resp) {
      EXPECT_TRUE(Is(resp.error(), ErrEOF)) << resp.error().Message();
      break;
    }
    out += resp->stdout();
    err += resp->stderr();
    // Only the last response carries an exit status. As exit_code starts at 0, the 1 expected
    // below must have come over the wire.
    if (resp->has_exit_status()) exit_code = resp->exit_status().value();
  }
  EXPECT_EQ(out, "a.git: 0000 1111 refs/heads/main\n");
  EXPECT_EQ(err, "ci.skip");
  EXPECT_EQ(exit_code, 1);

  // The RPCs this implementation leaves out still answer Unimplemented.
  auto update = client.UpdateHook(Context(), UpdateHookRequest());
  // Opening the stream succeeds even for a method that is not implemented; the status shows up in
  // the first Recv.
  ASSERT_TRUE(update);
  auto first = update->Recv();
  ASSERT_FALSE(first);
  EXPECT_EQ(status::Convert(first.error()).message(), "method UpdateHook not implemented");
}

// Checks the static descriptions without a server: each must carry the service's name with its
// package in front, and the proto file that declares it as metadata.
TEST(ServiceGlue, DescriptionsNameServiceAndFile) {
  struct Case {
    const rpc::ServiceDesc& desc;
    std::string service, file;
  };
  const Case cases[] = {
      {AnalysisService_ServiceDesc(), "ostrel.AnalysisService", "analysis.proto"},
      {BackupService_ServiceDesc(), "ostrel.BackupService", "backup.proto"},
      {CleanupService_ServiceDesc(), "ostrel.CleanupService", "cleanup.proto"},
      {ConflictsService_ServiceDesc(), "ostrel.ConflictsService", "conflicts.proto"},
      {DiffService_ServiceDesc(), "ostrel.DiffService", "diff.proto"},
      {HookService_ServiceDesc(), "ostrel.HookService", "hook.proto"},
      {InternalOstrel_ServiceDesc(), "ostrel.InternalOstrel", "internal.proto"},
      {ObjectPoolService_ServiceDesc(), "ostrel.ObjectPoolService", "objectpool.proto"},
      {OperationService_ServiceDesc(), "ostrel.OperationService", "operations.proto"},
      {PartitionService_ServiceDesc(), "ostrel.PartitionService", "partition.proto"},
      {KestraneInfoService_ServiceDesc(), "ostrel.KestraneInfoService", "kestrane.proto"},
      {RemoteService_ServiceDesc(), "ostrel.RemoteService", "remote.proto"},
      {ServerService_ServiceDesc(), "ostrel.ServerService", "server.proto"},
      {SmartHTTPService_ServiceDesc(), "ostrel.SmartHTTPService", "smarthttp.proto"},
      {SSHService_ServiceDesc(), "ostrel.SSHService", "ssh.proto"},
      {RefTransaction_ServiceDesc(), "ostrel.RefTransaction", "transaction.proto"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.desc.service_name, c.service);
    EXPECT_EQ(c.desc.metadata, c.file) << c.service;
  }
  // A full method name is a slash, the service name with its package, another slash and the
  // method. The constants are compared as C strings, by content and not by address.
  EXPECT_STREQ(HookService_SignalPostReceiveReady_FullMethodName, "/ostrel.HookService/SignalPostReceiveReady");
  EXPECT_STREQ(KestraneInfoService_Dataloss_FullMethodName, "/ostrel.KestraneInfoService/Dataloss");
}

}  // namespace
}  // namespace ostrel
