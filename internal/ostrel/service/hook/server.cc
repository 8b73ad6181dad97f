/*
 * Turns each Git hook RPC handled here into one hook manager call and reports its result as an
 * exit status or an RPC error. Handlers fed from a request stream first take the header off it
 * with receiveHeader, and only then wrap the same stream as standard input, so that order decides
 * what the hook reads. The three receive hooks share runReceiveHook and exitStatus, while the
 * update and reference-transaction hooks translate errors by rules of their own.
 * SignalPostReceiveReady bypasses the manager and speaks to the registry. Registration decides per
 * socket which handlers can be reached at all.
 */
#include "internal/ostrel/service/hook/server.h"

#include <mutex>
#include <string>
#include <vector>

#include "internal/command/exit_error.h"
#include "internal/grpc/backchannel/backchannel.h"
#include "internal/ostrel/transaction/manager.h"
#include "internal/structerr/structerr.h"
#include "internal/wendex/client/errors.h"
#include "streamio/adapters.h"

namespace ostrel::service::hook {

namespace {

namespace hk = ::ostrel::hook;

// The exit status of a hook whose manager call returned err, and the text
// to send with it: 0 for success; a child's exit code found in the chain
// (its output went out already); otherwise 1 and the error's text.
std::pair<int32_t, std::string> exitStatus(const Error& err) {
  if (!err) return {0, ""};
  // Must precede the catch-all below: a custom hook that exits with 3 gives {3, ""}, so the client
  // sees 3 and no extra text, not 1 with a description of the failure.
  if (auto [code, ok] = command::ExitStatus(err); ok) return {code, ""};
  return {1, err.Message()};
}

// Taking the mutable submessage marks it as present even when the value is 0, so a client can tell
// success from a response that carries only output.
template <typename Resp>
Resp exitResponse(int32_t code) {
  Resp resp;
  resp.mutable_exit_status()->set_value(code);
  return resp;
}

// The final responses of the pre-receive and receive-report hooks: the
// exit status alone, or the text in pieces of at most 131,072 bytes, each
// in stderr with the exit status.
template <typename Resp, typename Stream>
Error sendExitStatusWithText(Stream& stream, int32_t code, const std::string& text) {
  // Handled apart from the writer, so that the exit status goes out without relying on a write of
  // zero bytes to produce a piece.
  if (text.empty()) {
    if (Error err = stream.Send(exitResponse<Resp>(code))) return structerr::NewInternal("sending response: %w", err);
    return Error();
  }
  // Local to this function: the writers that runReceiveHook made, and their lock, are gone by the
  // time the final text is sent.
  std::mutex mu;
  // Every piece repeats the same code, so 140,000 bytes of text become two responses, of 131,072
  // and 8,928 bytes, both with that exit status.
  streamio::Writer writer = streamio::NewSyncWriter(mu, [&](std::string_view piece) {
    Resp resp = exitResponse<Resp>(code);
    resp.set_stderr(std::string(piece));
    return stream.Send(resp);
  });
  if (Error err = writer.Write(text)) return structerr::NewInternal("sending response: %w", err);
  return Error();
}

// Receives the header request and checks its repository.
template <typename Req, typename Resp>
Result<Req> receiveHeader(rpc::ServerReaderWriter<Req, Resp>& stream, const storages::Locator& locator,
                          const char* receiveFormat) {
  // Consumes the first request, so a reader built on the stream afterwards starts at the second. A
  // stream that fails or ends before any request stops here.
  Result<Req> first = stream.Recv();
  if (!first) return std::unexpected(structerr::NewInternal(receiveFormat, first.error()));
  const storages::RepositoryMessage repo(first->repository());
  // InvalidArgument is only the fallback: a code already carried by the locator's error survives
  // the wrapping, which is how a missing repository reaches the client as NotFound.
  if (Error err = locator.ValidateRepository(stream.context(), &repo)) {
    return std::unexpected(structerr::NewInvalidArgument("%w", err));
  }
  return first;
}

using ManagerHook = Error (hk::Manager::*)(const Context&, const ::ostrel::Repository&, const std::vector<std::string>&,
                                           const std::vector<std::string>&, Reader&, Writer&, Writer&);

// Runs one of the three receive hooks that stream standard input and
// output; the manager's error, when there is one.
template <typename Req, typename Resp>
Error runReceiveHook(hk::Manager& manager, ManagerHook hook, rpc::ServerReaderWriter<Req, Resp>& stream,
                     const Req& header) {
  streamio::MessageReader in(streamio::RecvStdin(stream));
  // Declared before the two writers that use it, so it is destroyed after them.
  std::mutex sendMu;
  streamio::OutputWriter out(sendMu, streamio::SendStdout<Resp>(stream));
  streamio::OutputWriter err(sendMu, streamio::SendStderr<Resp>(stream));
  const std::vector<std::string> pushOptions(header.git_push_options().begin(), header.git_push_options().end());
  const std::vector<std::string> env(header.environment_variables().begin(), header.environment_variables().end());
  // Push options and environment have the same type, so swapping them would still compile; the
  // order must follow ManagerHook.
  return (manager.*hook)(stream.context(), header.repository(), pushOptions, env, in, out, err);
}

}  // namespace

Error server::PreReceiveHook(rpc::ServerReaderWriter<PreReceiveHookRequest, PreReceiveHookResponse>& stream) {
  Result<PreReceiveHookRequest> header = receiveHeader(stream, *locator, "receiving first request: %w");
  if (!header) return header.error();
  Error hookErr = runReceiveHook(*manager, &hk::Manager::PreReceiveHook, stream, *header);
  // The platform's rate limit is the call's answer, not the hook's.
  if (Is(hookErr, client::WendexRateLimitedError())) return hookErr;
  // Has to follow the rate limit check, since exitStatus would turn that error into a hook exit
  // status and the call would end as OK.
  auto [code, text] = exitStatus(hookErr);
  return sendExitStatusWithText<PreReceiveHookResponse>(stream, code, text);
}

// No manager error is singled out here: each becomes an exit status, and the call itself fails
// only on receiving, validation or sending.
Error server::ReceiveReportHook(rpc::ServerReaderWriter<ReceiveReportHookRequest, ReceiveReportHookResponse>& stream) {
  Result<ReceiveReportHookRequest> header = receiveHeader(stream, *locator, "receiving first request: %w");
  if (!header) return header.error();
  Error hookErr = runReceiveHook(*manager, &hk::Manager::ReceiveReportHook, stream, *header);
  auto [code, text] = exitStatus(hookErr);
  return sendExitStatusWithText<ReceiveReportHookResponse>(stream, code, text);
}

Error server::PostReceiveHook(rpc::ServerReaderWriter<PostReceiveHookRequest, PostReceiveHookResponse>& stream) {
  // The bare format adds no prefix to a receive error, unlike the other streaming hooks.
  Result<PostReceiveHookRequest> header = receiveHeader(stream, *locator, "%w");
  if (!header) return header.error();
  Error hookErr = runReceiveHook(*manager, &hk::Manager::PostReceiveHook, stream, *header);
  auto [code, text] = exitStatus(hookErr);
  // One response, however long the text.
  PostReceiveHookResponse resp = exitResponse<PostReceiveHookResponse>(code);
  resp.set_stderr(text);
  if (Error err = stream.Send(resp)) return structerr::NewInternal("sending response: %w", err);
  return Error();
}

// The request arrives whole and the hook has no standard input, so the repository check is done
// here and not through receiveHeader.
Error server::UpdateHook(const UpdateHookRequest& request, rpc::ServerWriter<UpdateHookResponse>& stream) {
  const storages::RepositoryMessage repo(request.repository());
  if (Error err = locator->ValidateRepository(stream.context(), &repo)) {
    return structerr::NewInvalidArgument("%w", err);
  }
  std::mutex sendMu;
  streamio::OutputWriter out(sendMu, streamio::SendStdout<UpdateHookResponse>(stream));
  streamio::OutputWriter err(sendMu, streamio::SendStderr<UpdateHookResponse>(stream));
  const std::vector<std::string> env(request.environment_variables().begin(), request.environment_variables().end());
  Error hookErr = manager->UpdateHook(stream.context(), request.repository(), request.ref(), request.old_value(),
                                      request.new_value(), env, out, err);
  int32_t code = 0;
  // A custom hook exiting with 5 leaves code at 5 and the call succeeds; an invalid old value has
  // no exit code, so the client gets an error and no exit status.
  if (hookErr) {
    auto [exitCode, ok] = command::ExitStatus(hookErr);
    // Unlike the other hooks, a failure without an exit code fails the
    // call.
    if (!ok) return structerr::NewInternal("%w", hookErr);
    code = exitCode;
  }
  // Sent without taking sendMu, which relies on the manager being done with out and err once its
  // call has returned.
  if (Error sendErr = stream.Send(exitResponse<UpdateHookResponse>(code))) {
    return structerr::NewInternal("sending response: %w", sendErr);
  }
  return Error();
}

// The manager gets no output writers here, and its failures become RPC errors, even one that holds
// a child's exit code.
Error server::ReferenceTransactionHook(
    rpc::ServerReaderWriter<ReferenceTransactionHookRequest, ReferenceTransactionHookResponse>& stream) {
  Result<ReferenceTransactionHookRequest> header = receiveHeader(stream, *locator, "receiving first request: %w");
  if (!header) return header.error();

  hk::ReferenceTransactionState state;
  // state has no initial value, so each case must assign it or return. Protobuf can deliver
  // numbers outside the enum, such as 4, and these end in the default before any standard input is
  // read.
  switch (header->state()) {
    case ReferenceTransactionHookRequest::PREPARED:
      state = hk::ReferenceTransactionState::ReferenceTransactionPrepared;
      break;
    case ReferenceTransactionHookRequest::COMMITTED:
      state = hk::ReferenceTransactionState::ReferenceTransactionCommitted;
      break;
    case ReferenceTransactionHookRequest::ABORTED:
      state = hk::ReferenceTransactionState::ReferenceTransactionAborted;
      break;
    case ReferenceTransactionHookRequest::PREPARING:
      state = hk::ReferenceTransactionState::ReferenceTransactionPreparing;
      break;
    default:
      return structerr::NewInvalidArgument("invalid hook state");
  }

  streamio::MessageReader in(streamio::RecvStdin(stream));
  const std::vector<std::string> env(header->environment_variables().begin(), header->environment_variables().end());
  if (Error err = manager->ReferenceTransactionHook(stream.context(), state, env, in)) {
    // Is looks through wrapped errors, and the separate codes let the caller tell an aborted
    // transaction from a stopped one and from other failures.
    if (Is(err, transaction::ErrTransactionAborted)) {
      return structerr::NewAborted("reference-transaction hook: %w", err);
    }
    if (Is(err, transaction::ErrTransactionStopped)) {
      return structerr::NewFailedPrecondition("reference-transaction hook: %w", err);
    }
    return structerr::NewInternal("reference-transaction hook: %w", err);
  }
  // Reached only when the manager succeeded, hence the constant 0.
  if (Error err = stream.Send(exitResponse<ReferenceTransactionHookResponse>(0))) {
    return structerr::NewInternal("sending response: %w", err);
  }
  return Error();
}

Result<SignalPostReceiveReadyResponse> server::SignalPostReceiveReady(const Context& ctx,
                                                                      const SignalPostReceiveReadyRequest& request) {
  // Only the router, over its backchannel session, may release a hook.
  if (!backchannel::GetPeerID(ctx)) {
    return std::unexpected(
        structerr::NewPermissionDenied("SignalPostReceiveReady can only be called via Kestrane backchannel"));
  }
  // Zero is also what an unset protobuf field reads as, so a request that omits the ID is refused
  // here.
  if (request.transaction_id() == 0) {
    return std::unexpected(structerr::NewInvalidArgument("transaction_id must be non-zero"));
  }
  if (postReceiveRegistry) {
    // An empty Error releases the hook normally. The failure error instead becomes the waiting
    // hook's own, which PostReceiveHook reports as exit status 1 with this text in stderr.
    postReceiveRegistry->Signal(request.transaction_id(), request.post_transaction_failed()
                                                              ? NewError("Kestrane post-transaction work failed")
                                                              : Error());
  }
  return SignalPostReceiveReadyResponse();
}

// Runs once for each server being set up, so the internal and external servers get separate
// records, though both share the manager and registry from deps.
void RegisterHookService(rpc::ServiceRegistrar& registrar, const Dependencies& deps, bool internalSocket) {
  registerPackObjectsMetrics();
  auto impl = std::make_shared<server>(deps.Logger, deps.OstrelHookManager, deps.StorageLocator,
                                       deps.PostReceiveRegistry,
                                       server::PackObjectsDeps{.gitCmdFactory = deps.GitCmdFactory,
                                                               .packObjectsCache = deps.PackObjectsCache ? deps.PackObjectsCache
                                                                                         : streamcache::NewNullCache(),
                                                               .packObjectsLimiter = deps.PackObjectsLimiter,
                                                               .shutdownCtx = deps.GetShutdownContext()});
  rpc::ServiceDesc desc = HookService_ServiceDesc();
  if (!internalSocket) {
    // Refused before the handler runs: only the router's signal is served
    // off the internal socket.
    for (rpc::MethodDesc& method : desc.methods) {
      // Left in place because its handler checks the backchannel peer itself.
      if (method.name == "SignalPostReceiveReady") continue;
      const Error refusal = structerr::NewPermissionDenied("%s can only be called on the internal socket", method.name);
      // Only the slot a method already uses is replaced, so it keeps its unary or streaming form.
      // The closures capture refusal by value because they outlive this loop.
      if (method.unary) {
        method.unary = [refusal](void*, const Context&, const google::protobuf::Message&) -> Result<rpc::MessagePtr> {
          return std::unexpected(refusal);
        };
      }
      if (method.stream) {
        method.stream = [refusal](void*, rpc::ServerStream&) { return refusal; };
      }
    }
  }
  // Must come after the loop, so that the registrar receives the replaced handlers. The cast to a
  // void pointer shares ownership and still destroys the record as a server.
  registrar.RegisterService(desc, std::static_pointer_cast<void>(std::move(impl)));
}

}  // namespace ostrel::service::hook
