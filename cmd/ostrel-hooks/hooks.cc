/*
 * Turns one start by Git into one call of a hook function. Main applies the processor cap, sets up
 * the log and passes the arguments to run, which picks a hookCommand by the program's own name or
 * by the word "git". executeHook then reads the payload from the environment, stops early if that
 * hook was not requested, and otherwise dials the internal socket and calls the command's exec.
 * Errors come back as values: a hookError sets the exit status and may carry a line for the user,
 * while other errors end in status 1.
 */
#include "cmd/ostrel-hooks/hooks.h"

#include <sched.h>
#include <unistd.h>

#include <charconv>

#include <cstdio>
#include <cstdlib>

#include "auth/auth.h"
#include "corvik/correlation/grpc/grpc.h"
#include "internal/base/filepath.h"
#include "internal/base/format.h"
#include "internal/command/subprocess_logger.h"
#include "internal/featureflag/featureflag.h"
#include "internal/git/gitcmd/hooks.h"
#include "internal/grpc/client/dial.h"
#include "internal/grpc/metadata/metadata.h"
#include "internal/grpc/status/status.h"
#include "internal/log/logger.h"
#include "internal/tracing/passthrough.h"
#include "internal/tracing/tracing.h"

extern char** environ;

namespace ostrel::hooks {

namespace {

constexpr char kProgramName[] = "ostrel-hooks";

void writeStderrLine(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  (void)FdWriter(STDERR_FILENO).Write(text);
}

}  // namespace

std::string hookError::Message() const { return Sprintf("hook returned error code %d", returnCode_); }

Error newHookError(int returnCode, Error err, std::string clientMsg) {
  return Error(std::make_shared<hookError>(returnCode, std::move(err), std::move(clientMsg)));
}

// Inside this namespace the plain name means this function, so the C array needs its leading
// colons; it ends at a null pointer. The entries are copies.
std::vector<std::string> environ() {
  std::vector<std::string> env;
  for (char** e = ::environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

const std::map<std::string, hookCommand>& hooksBySubcommand() {
  // Allocated once and never freed, so the reference stays valid even while the process is
  // shutting down.
  static const auto* table = new std::map<std::string, hookCommand>{
      {"reference-transaction", {referenceTransactionHook, gitcmd::ReferenceTransactionHook}},
      {"update", {updateHook, gitcmd::UpdateHook}},
      {"pre-receive", {preReceiveHook, gitcmd::PreReceiveHook}},
      {"post-receive", {postReceiveHook, gitcmd::PostReceiveHook}},
  };
  return *table;
}

const hookCommand& packObjectsCommand() {
  static const auto* cmd = new hookCommand{packObjectsHook, gitcmd::PackObjectsHook};
  return *cmd;
}

Error run(const Context& ctx, const std::vector<std::string>& args) {
  const std::string name = filepath::Base(args.empty() ? std::string() : args[0]);
  if (name != kProgramName) {
    const auto& table = hooksBySubcommand();
    auto it = table.find(name);
    if (it == table.end()) return Errorf("subcommand name invalid: %q", name);
    // A match means args[0] exists, so begin() + 1 is valid. Started as /x/hooks/update with
    // refs/heads/main, a and b, the hook gets just those last three.
    return executeHook(ctx, it->second, std::vector<std::string>(args.begin() + 1, args.end()));
  }
  if (args.size() < 2) return Errorf("requires hook name. args: %v", args);
  if (args[1] == "git") {
    // Only "git" is dropped: for "ostrel-hooks git pack-objects --stdout" the hook gets
    // "pack-objects" and "--stdout".
    return executeHook(ctx, packObjectsCommand(), std::vector<std::string>(args.begin() + 2, args.end()));
  }
  return Errorf("subcommand name invalid: %q", args[1]);
}

Context injectMetadataIntoOutgoingCtx(const Context& ctx, const gitcmd::HooksPayload& payload) {
  Context out = ctx;
  if (payload.UserDetails) {
    out = metadata::AppendToOutgoingContext(out, {"user_id", payload.UserDetails->UserID, "username",
                                                  payload.UserDetails->Username, "remote_ip",
                                                  payload.UserDetails->RemoteIP});
  }
  for (const auto& flag : payload.FeatureFlagsWithValue) {
    out = featureflag::OutgoingCtxWithFeatureFlag(out, flag.Flag, flag.Enabled);
  }
  return out;
}

Result<std::shared_ptr<rpc::ClientConn>> dialOstrel(const Context& ctx, const gitcmd::HooksPayload& payload) {
  std::vector<rpc::DialOption> opts;
  if (!payload.InternalSocketToken.empty()) {
    opts.push_back(rpc::WithPerRPCCredentials(auth::RPCCredentialsV2(payload.InternalSocketToken)));
  }
  opts.push_back(rpc::WithChainUnaryInterceptor(
      grpccorrelation::UnaryClientCorrelationInterceptor(grpccorrelation::ClientOptions{kProgramName})));
  opts.push_back(rpc::WithChainStreamInterceptor(
      grpccorrelation::StreamClientCorrelationInterceptor(grpccorrelation::ClientOptions{kProgramName})));
  // Tracing is optional: if the environment gives no usable trace data, the connection is made
  // without these two interceptors.
  if (auto [traced, err] = tracing::PropagateFromEnv(environ()); !err) {
    opts.push_back(rpc::WithChainUnaryInterceptor(tracing::UnaryPassthroughInterceptor(traced)));
    opts.push_back(rpc::WithChainStreamInterceptor(tracing::StreamPassthroughInterceptor(traced)));
  }
  auto conn = client::New(ctx, "unix://" + payload.InternalSocket, {client::WithGrpcOptions(std::move(opts))});
  if (!conn) return std::unexpected(Errorf("error when dialing: %w", conn.error()));
  return conn;
}

namespace {

tracing::Closer initializeTracing() {
  // The tracer's set-up logs nothing a hook's caller could use.
  auto [closer, err] = tracing::InitializeTracerProvider(Context::Background(), kProgramName);
  return closer;
}

}  // namespace

Error executeHook(const Context& ctx, const hookCommand& cmd, const std::vector<std::string>& args) {
  auto payload = gitcmd::HooksPayloadFromEnv(environ());
  if (!payload) return Errorf("error when getting hooks payload: %w", payload.error());
  // An unrequested hook succeeds here, before any tracer or connection exists, so it works even
  // when nothing listens on the socket.
  if (!payload->IsHookRequested(cmd.hookType)) return Error();

  const Context callCtx = injectMetadataIntoOutgoingCtx(ctx, *payload);
  const tracing::Closer tracer = initializeTracing();
  // Held rather than returned at once, so that on success and failure alike the connection is
  // closed first and the tracer last.
  Error result;
  {
    auto conn = dialOstrel(callCtx, *payload);
    if (!conn) {
      result = Errorf("error when connecting to ostrel: %w", conn.error());
    } else {
      const HookServiceClient client(*conn);
      result = cmd.exec(callCtx, *payload, client, args);
      (*conn)->Close();
    }
  }
  (void)tracer.Close();
  return result;
}

Error wrapGRPCError(const Error& err) {
  std::string clientMsg;
  // Main prints this line after its own general one; for other codes it stays empty and only the
  // general line appears.
  if (status::Code(err) == codes::ResourceExhausted) clientMsg = "error resource exhausted, please try again later";
  return newHookError(1, Errorf("RPC failed: %w", err), clientMsg);
}

int capProcessors(std::string_view limit) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 0;
  const int count = CPU_COUNT(&allowed);
  int n = 0;
  const auto [end, ec] = std::from_chars(limit.data(), limit.data() + limit.size(), n);
  // Overflow sets ec, and so does an empty string; "2x" stops at the x; "-2" parses but is not
  // positive. Each of these, like a limit at or above count, leaves the CPUs as they are.
  if (ec != std::errc() || end != limit.data() + limit.size() || n <= 0 || n >= count) return count;
  cpu_set_t capped;
  CPU_ZERO(&capped);
  // CPU numbers may have gaps: with 2, 3, 6 and 7 allowed and n = 2, this keeps 2 and 3. As n is
  // below count, the loop ends with exactly n kept.
  for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < n; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    CPU_SET(cpu, &capped);
    ++kept;
  }
  if (::sched_setaffinity(0, sizeof capped, &capped) != 0) return count;
  return n;
}

int Main(int argc, char** argv) {
  // Before any thread starts, so that every thread of the hook keeps to it.
  if (const char* limit = std::getenv(gitcmd::kPackObjectsHookMaxProcEnv)) capProcessors(limit);
  const Context ctx = tracing::PropagateFromEnv(environ()).first;
  auto logger = command::NewSubprocessLogger(ctx, command::LookupProcessEnv, kProgramName);
  if (!logger) {
    // Standard output may be what Git reads as the hook's data.
    (void)FdWriter(STDERR_FILENO).Write(Sprintf("new subprocess logger: %q", logger.error().Message()));
    return 1;
  }
  std::vector<std::string> args(argv, argv + argc);
  const Error err = run(ctx, args);
  if (err) {
    if (const hookError* he = As<hookError>(err)) {
      // Without a cause, the status passes through with no general line and no log entry:
      // newHookError(3) just exits with 3.
      if (he->err()) {
        writeStderrLine("error executing git hook");
        logger->logger.WithError(he->err()).Error("error executing git hook");
      }
      if (!he->clientMsg().empty()) writeStderrLine(he->clientMsg());
      return he->returnCode();
    }
    writeStderrLine("error executing git hook");
    logger->logger.WithError(err).Error("error executing git hook");
    return 1;
  }
  // A hook that succeeded still ends in 1 if its log cannot be closed.
  if (Error cerr = logger->closer->Close()) {
    (void)FdWriter(STDERR_FILENO).Write(Sprintf("close log: %q", cerr.Message()));
    return 1;
  }
  return 0;
}

}  // namespace ostrel::hooks
