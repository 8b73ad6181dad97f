// The hooks of a push: update, pre-receive, post-receive and
// reference-transaction, each one call to the hook service.
#include <unistd.h>

#include <cstdlib>

#include "cmd/ostrel-hooks/hooks.h"
#include "internal/base/format.h"
#include "internal/helper/env/env.h"
#include "internal/stream/stream.h"
#include "streamio/streamio.h"

namespace ostrel::hooks {

// Git hands push options over as numbered variables. With GIT_PUSH_OPTION_COUNT=2 the loop reads
// GIT_PUSH_OPTION_0 and GIT_PUSH_OPTION_1, in that order.
std::vector<std::string> gitPushOptions() {
  auto count = env::GetInt("GIT_PUSH_OPTION_COUNT", 0);
  // A count that cannot be obtained means no options, not a failed push. A zero or negative count
  // gives the same empty list, because the loop below never runs.
  if (!count) return {};
  std::vector<std::string> options;
  for (int64_t i = 0; i < *count; ++i) {
    const char* value = std::getenv(Sprintf("GIT_PUSH_OPTION_%d", i).c_str());
    // A missing variable becomes an empty string, so the later options keep their positions and no
    // string is built from null.
    options.emplace_back(value != nullptr ? value : "");
  }
  return options;
}

namespace {

// A hook's end: the service's non-zero exit status is the program's, with
// nothing written.
Error exitStatusError(int32_t status) {
  if (status == 0) return Error();
  return newHookError(status);
}

// Copies standard input into the stream as requests carrying only stdin;
// then ends the sending side. A failed copy cancels the whole call, so that
// the service never takes a cut input for a complete one.
template <typename Req, typename Stream>
stream::Sender stdinSender(std::shared_ptr<Stream> call, CancelFunc cancel) {
  // The closure takes its own share of the call, so the stream lives as long as the sender does,
  // whatever becomes of the caller's pointer.
  return [call = std::move(call), cancel = std::move(cancel)](stream::SendResult result) {
    streamio::Writer w = streamio::NewWriter([&call](std::string_view chunk) {
      Req req;
      // The chunk is only a view into the copy's buffer, so the request gets bytes of its own.
      req.set_stdin(std::string(chunk));
      return call->Send(req);
    });
    FdReader in(STDIN_FILENO);
    if (auto copied = Copy(w, in); !copied) {
      cancel();
      result->TrySend(copied.error());
      return;
    }
    // Reached only when the copy got to the end of the input. Either path puts one outcome in the
    // result: the copy's error, or what closing the sending side returned.
    result->TrySend(call->CloseSend());
  };
}

// Turns any of the hooks' response types into the one type stream::Handler reads, so the same
// handler serves update and the streaming hooks. Receive errors pass on unwrapped; the caller adds
// the hook's text.
template <typename Stream>
stream::Receiver responses(std::shared_ptr<Stream> call) {
  return [call]() -> Result<stream::StdoutStderrResponse> {
    auto resp = call->Recv();
    if (!resp) return std::unexpected(resp.error());
    return stream::ResponseOf(*resp);
  };
}

// Format strings for the three points of failure. Each must hold exactly one %w, since
// runStreamingHook supplies one error to each.
struct streamingHook {
  const char* openError;
  const char* sendError;
  const char* receiveError;
};

// The shared course of the streaming hooks: open, send the first request,
// stream standard input while relaying the responses.
template <typename Req, typename Open>
Error runStreamingHook(const Context& ctx, const Open& open, Req first, const streamingHook& texts) {
  // The cancellable context exists for the sender as well: cancelling it is how a failed read of
  // standard input ends the call.
  auto [callCtx, cancel] = WithCancel(ctx);
  auto opened = open(callCtx);
  if (!opened) {
    cancel();
    return Errorf(texts.openError, opened.error());
  }
  // Both the receiving and the sending closure hold the call, hence the shared pointer.
  // Dereferencing yields a reference type, which has to be stripped before make_shared can name
  // the object.
  auto call = std::make_shared<std::remove_reference_t<decltype(*opened)>>(std::move(*opened));
  // This must precede the handler: the first request carries the repository and environment, while
  // those sent by stdinSender carry nothing but input.
  if (Error err = call->Send(first)) {
    cancel();
    return Errorf(texts.sendError, err);
  }
  FdWriter out(STDOUT_FILENO), errw(STDERR_FILENO);
  auto [status, err] = stream::Handler(responses(call), stdinSender<Req>(call, cancel), out, errw);
  // An error outranks the status, which is looked at only when the exchange itself succeeded.
  if (err) return Errorf(texts.receiveError, err);
  return exitStatusError(status);
}

}  // namespace

// Git gives this hook its data as arguments, not on standard input. One complete request therefore
// opens the call, and the sender has nothing to do.
Error updateHook(const Context& ctx, const gitcmd::HooksPayload& payload, const HookServiceClient& client,
                 const std::vector<std::string>& args) {
  // Guards the indexing of args[0] to args[2] below.
  if (args.size() != 3) return Errorf("update hook expects exactly three arguments, got %q", args);
  UpdateHookRequest req;
  *req.mutable_repository() = payload.Repo;
  for (const std::string& e : environ()) req.add_environment_variables(e);
  req.set_ref(args[0]);
  req.set_old_value(args[1]);
  req.set_new_value(args[2]);
  auto opened = client.UpdateHook(ctx, req);
  if (!opened) return Errorf("error when starting command for update hook: %w", opened.error());
  auto call = std::make_shared<rpc::ClientReader<UpdateHookResponse>>(std::move(*opened));
  FdWriter out(STDOUT_FILENO), errw(STDERR_FILENO);
  auto [status, err] = stream::Handler(responses(call), stream::NoopSender, out, errw);
  if (err) return Errorf("error when receiving data for update hook: %w", err);
  return exitStatusError(status);
}

// The arguments are ignored: the ref updates arrive on standard input, which runStreamingHook
// forwards after this first request.
Error preReceiveHook(const Context& ctx, const gitcmd::HooksPayload& payload, const HookServiceClient& client,
                     const std::vector<std::string>&) {
  PreReceiveHookRequest first;
  *first.mutable_repository() = payload.Repo;
  for (const std::string& e : environ()) first.add_environment_variables(e);
  for (const std::string& o : gitPushOptions()) first.add_git_push_options(o);
  return runStreamingHook(
      ctx, [&](const Context& c) { return client.PreReceiveHook(c); }, std::move(first),
      {"error when getting preReceiveHookStream client for: %w", "error when sending request for pre-receive hook: %w",
       "error when receiving data for pre-receive hook: %w"});
}

// Takes the same course as preReceiveHook and sends the same fields; only the service method and
// the error texts differ.
Error postReceiveHook(const Context& ctx, const gitcmd::HooksPayload& payload, const HookServiceClient& client,
                      const std::vector<std::string>&) {
  PostReceiveHookRequest first;
  *first.mutable_repository() = payload.Repo;
  for (const std::string& e : environ()) first.add_environment_variables(e);
  for (const std::string& o : gitPushOptions()) first.add_git_push_options(o);
  return runStreamingHook(
      ctx, [&](const Context& c) { return client.PostReceiveHook(c); }, std::move(first),
      {"error when getting stream client for post-receive hook: %w",
       "error when sending request for post-receive hook: %w", "error when receiving data for post-receive hook: %w"});
}

// The argument names the transaction's state, and the ref updates follow on standard input.
Error referenceTransactionHook(const Context& ctx, const gitcmd::HooksPayload& payload,
                               const HookServiceClient& client, const std::vector<std::string>& args) {
  if (args.size() != 1) return Errorf("reference-transaction hook is missing required arguments, got %q", args);
  ReferenceTransactionHookRequest::State state;
  // Each branch either sets the state or returns, so it has a value by the time it goes into the
  // request.
  if (args[0] == "prepared") {
    state = ReferenceTransactionHookRequest::PREPARED;
  } else if (args[0] == "committed") {
    state = ReferenceTransactionHookRequest::COMMITTED;
  } else if (args[0] == "aborted") {
    state = ReferenceTransactionHookRequest::ABORTED;
  } else if (args[0] == "preparing") {
    // This state succeeds at once: the service is not called and standard input stays unread.
    return Error();
  } else {
    return Errorf("reference-transaction hook has invalid state: %q", args[0]);
  }
  ReferenceTransactionHookRequest first;
  *first.mutable_repository() = payload.Repo;
  for (const std::string& e : environ()) first.add_environment_variables(e);
  first.set_state(state);
  return runStreamingHook(
      ctx, [&](const Context& c) { return client.ReferenceTransactionHook(c); }, std::move(first),
      {"error when getting referenceTransactionHookStream client: %w",
       "error when sending request for reference-transaction hook: %w",
       "error when receiving data for reference-transaction hook: %w"});
}

}  // namespace ostrel::hooks
