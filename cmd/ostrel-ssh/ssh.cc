/*
 * Turns one service name and a few environment variables into a single RPC, and the outcome of
 * that call into an exit code. Main sets up the log, picks the packer for the name and fills the
 * command. run builds the context from the trace variables and feature flags, enters the working
 * directory and lets runInDir dial the server and call the packer, which parses the payload and
 * relays the standard streams. On the way back the directory is restored, an error forces code 1,
 * and Main logs that error.
 */
#include "cmd/ostrel-ssh/ssh.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "auth/auth.h"
#include "internal/base/format.h"
#include "internal/base/io.h"
#include "internal/featureflag/featureflag.h"
#include "internal/grpc/client/dial.h"
#include "internal/grpc/sidechannel/sidechannel.h"
#include "internal/helper/env/env.h"
#include "internal/log/logger.h"
#include "internal/ostrel/ostrelclient/ostrelclient.h"
#include "internal/protoutil/protoutil.h"
#include "internal/tracing/passthrough.h"
#include "ssh.pb.h"

extern char** environ;

namespace ostrel::ssh {

namespace {

// One service's operation: the exit code and error of the call.
using packer = std::function<std::pair<int32_t, Error>(const Context& ctx, std::shared_ptr<rpc::ClientConn> conn,
                                                       sidechannel::Registry& registry, const std::string& payload)>;

// Copies the strings, so the result does not change with later edits of the environment. The list
// itself may be null, for example after clearenv, and then gives an empty vector.
std::vector<std::string> processEnvironment() {
  std::vector<std::string> env;
  for (char** e = ::environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

// An unset variable and an empty one give the same result, so the callers test for empty alone.
std::string getenvOr(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// Shared ownership lets the reader outlive the packer that made it, since a sender may still be
// blocked in a read when the call has ended.
std::shared_ptr<Reader> stdinReader() { return std::make_shared<FdReader>(STDIN_FILENO); }

std::pair<int32_t, Error> receivePack(const Context& ctx, std::shared_ptr<rpc::ClientConn> conn,
                                      sidechannel::Registry&, const std::string& payload) {
  ::ostrel::SSHReceivePackRequest req;
  // A payload that does not parse ends the run with code 1 before the RPC starts, though the
  // connection is already open by then.
  if (Error err = protoutil::UnmarshalJSON(payload, req)) return {1, Errorf("json unmarshal: %w", err)};
  auto [callCtx, cancel] = WithCancel(ctx);
  FdWriter out(STDOUT_FILENO), errw(STDERR_FILENO);
  auto result = ostrelclient::ReceivePack(callCtx, std::move(conn), stdinReader(), out, errw, req);
  cancel();
  return result;
}

std::pair<int32_t, Error> uploadArchive(const Context& ctx, std::shared_ptr<rpc::ClientConn> conn,
                                        sidechannel::Registry&, const std::string& payload) {
  ::ostrel::SSHUploadArchiveRequest req;
  if (Error err = protoutil::UnmarshalJSON(payload, req)) return {1, Errorf("json unmarshal: %w", err)};
  auto [callCtx, cancel] = WithCancel(ctx);
  FdWriter out(STDOUT_FILENO), errw(STDERR_FILENO);
  auto result = ostrelclient::UploadArchive(callCtx, std::move(conn), stdinReader(), out, errw, req);
  cancel();
  return result;
}

// Differs from the other two packers in taking the registry, through which the server's
// sidechannel reaches this call, and in sharing ownership of its writers.
std::pair<int32_t, Error> uploadPackWithSidechannel(const Context& ctx, std::shared_ptr<rpc::ClientConn> conn,
                                                    sidechannel::Registry& registry, const std::string& payload) {
  ::ostrel::SSHUploadPackWithSidechannelRequest req;
  if (Error err = protoutil::UnmarshalJSON(payload, req)) return {1, Errorf("json unmarshal: %w", err)};
  // A fetch between servers sees every reference of the source, those it
  // hides from other clients included, so that a replica is a whole copy:
  // the un-hiding pattern goes first, the fetching server's options after.
  google::protobuf::RepeatedPtrField<std::string> options;
  options.Add("transfer.hideRefs=!refs");
  options.MergeFrom(req.git_config_options());
  // The list is built apart and swapped in because adding to the field itself would put the
  // pattern last. A request with "a.b=c" leaves with "transfer.hideRefs=!refs", "a.b=c".
  req.mutable_git_config_options()->Swap(&options);
  auto [callCtx, cancel] = WithCancel(ctx);
  auto [result, err] = ostrelclient::UploadPackWithSidechannel(
      callCtx, std::move(conn), registry, stdinReader(), std::make_shared<FdWriter>(STDOUT_FILENO),
      std::make_shared<FdWriter>(STDERR_FILENO), req);
  cancel();
  // The 0 does not reach the caller as success: run replaces the code with 1 whenever there is an
  // error.
  if (err) return {0, err};
  return {result.ExitCode, Error()};
}

// Flags from "name:bool" entries; other entries are skipped.
Context withFeatureFlags(Context ctx, std::string_view text) {
  if (text.empty()) return ctx;
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find(',', start);
    // The last entry has no comma after it. Without this line, end + 1 would wrap round to 0 and
    // the loop would start again. With it, start becomes size + 1 and the loop ends.
    if (end == std::string_view::npos) end = text.size();
    const std::string_view entry = text.substr(start, end - start);
    start = end + 1;
    const size_t colon = entry.find(':');
    if (colon == std::string_view::npos) continue;
    auto enabled = env::ParseBool(entry.substr(colon + 1));
    if (!enabled) continue;
    // Each flag is added to the context the one before it produced, so the flags add up. For
    // "x:true,y" the first entry is added and the second, without a colon, leaves ctx as it was.
    ctx = featureflag::OutgoingCtxWithFeatureFlag(
        ctx, featureflag::FeatureFlag{.Name = std::string(entry.substr(0, colon)), .OnByDefault = false}, *enabled);
  }
  return ctx;
}

struct ostrelSSHCommand {
  packer pack;
  std::string workingDir;
  std::string address;
  std::string payload;
  std::string featureFlags;

  std::pair<int32_t, Error> run(const log::Logger& logger) const {
    Context ctx = tracing::PropagateFromEnv(processEnvironment()).first;
    ctx = withFeatureFlags(ctx, featureFlags);

    // Stays empty unless a working directory was asked for, and so also tells the end of run
    // whether there is a directory to go back to.
    std::string previousDir;
    if (!workingDir.empty()) {
      std::string buf(4096, '\0');
      if (::getcwd(buf.data(), buf.size()) == nullptr) {
        return {1, Errorf("getwd: %w", NewError(std::strerror(errno)))};
      }
      // c_str() cuts the 4096-byte buffer at its terminator; assigning buf itself would keep the
      // zero bytes after the path.
      previousDir = buf.c_str();
      if (::chdir(workingDir.c_str()) != 0) return {1, Errorf("unable to chdir to %v", workingDir)};
    }

    // Dialing and the call both happen inside workingDir. An error here does not return at once,
    // because the directory must be restored first.
    auto [code, err] = runInDir(ctx, logger);

    if (!previousDir.empty() && ::chdir(previousDir.c_str()) != 0) {
      Error restore = Errorf("restore working directory: %w", NewError(std::strerror(errno)));
      // A failed restore must not hide the error of the call, so both are wrapped, the call's
      // first.
      err = err ? Errorf("%w\n%w", err, restore) : restore;
    }
    if (err) code = 1;
    return {code, err};
  }

 private:
  std::pair<int32_t, Error> runInDir(const Context& ctx, const log::Logger& logger) const {
    auto registry = sidechannel::NewRegistry();
    if (address.empty()) return {1, NewError("ostrel address can not be empty")};
    std::vector<rpc::DialOption> opts;
    // Without a token the call is made with no credentials, and it is left to the server to refuse
    // it.
    if (const std::string token = getenvOr("OSTREL_TOKEN"); !token.empty()) {
      opts.push_back(rpc::WithPerRPCCredentials(auth::RPCCredentialsV2(token)));
    }
    opts.push_back(client::UnaryInterceptor());
    opts.push_back(client::StreamInterceptor());
    // The registry given to Dial must be the one given to pack below: it links a sidechannel the
    // server opens to the call waiting for it.
    auto conn = sidechannel::Dial(ctx, registry, logger, address, rpc::ApplyDialOptions(opts));
    if (!conn) return {1, conn.error()};
    // The result is taken before the connection is closed, and an error of Close is dropped, so it
    // cannot turn a finished call into a failure.
    auto result = pack(ctx, (*conn)->conn(), *registry, payload);
    (void)(*conn)->Close();
    return result;
  }
};

}  // namespace

int Main(int argc, char** argv) {
  auto configured = log::Configure(std::make_shared<FdWriter>(STDERR_FILENO), "text", "info");
  if (!configured) {
    // Standard output is what Git reads as the other side's protocol.
    (void)FdWriter(STDERR_FILENO).Write(Sprintf("configuring logger failed: %v\n", configured.error().Message()));
    return 1;
  }
  const log::Logger& logger = *configured;

  // Git passes the service, the host and the remote command; only the
  // service is read, so only its absence is refused.
  if (argc < 2) {
    logger.Error(Sprintf("ostrel-ssh: the service argument is missing: got %d arguments", argc - 1));
    return 1;
  }
  const std::string command = argv[1];
  packer pack;
  if (command == "upload-pack") {
    pack = uploadPackWithSidechannel;
  } else if (command == "receive-pack") {
    pack = receivePack;
  } else if (command == "upload-archive") {
    pack = uploadArchive;
  } else {
    logger.Error(Sprintf("invalid pack command: %q", command));
    return 1;
  }

  const ostrelSSHCommand cmd{
      .pack = pack,
      .workingDir = getenvOr("OSTREL_WD"),
      .address = getenvOr("OSTREL_ADDRESS"),
      .payload = getenvOr("OSTREL_PAYLOAD"),
      .featureFlags = getenvOr("OSTREL_FEATUREFLAGS"),
  };
  auto [code, err] = cmd.run(logger);
  if (err) {
    // The record names the service and the error, not the payload or token, because standard error
    // reaches the fetching server.
    logger.WithField("command.name", Value(command)).WithError(err).Info("command returned error");
    return 1;
  }
  // A nonzero code without an error is the remote command's own refusal. It is passed on without a
  // log record, as that command's standard error has already been relayed.
  return code;
}

}  // namespace ostrel::ssh
