// ostrel-hooks: the program Git runs for the hooks the server installs and
// for its pack-objects hook. Each run hands its hook to the hook service of
// the server that started Git, over the internal socket the hooks payload
// names, and relays the service's output and exit status back to Git.
//
// Thread safety: one run per process; the hooks start tasks of their own.
#ifndef OSTREL_CMD_OSTREL_HOOKS_HOOKS_H_
#define OSTREL_CMD_OSTREL_HOOKS_HOOKS_H_

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/git/gitcmd/hooks_payload.h"
#include "internal/grpc/rpc/client.h"
#include "hook.ostrel.h"

namespace ostrel::hooks {

// The exit status a hook ends with, an optional cause (reported and
// logged) and an optional line for the user.
class hookError final : public ErrorNode {
 public:
  hookError(int returnCode, Error err, std::string clientMsg = "")
      : returnCode_(returnCode), err_(std::move(err)), clientMsg_(std::move(clientMsg)) {}
  std::string Message() const override;
  Error Unwrap() const override { return err_; }
  std::string TypeName() const override { return "*main.hookError"; }
  int returnCode() const { return returnCode_; }
  const Error& err() const { return err_; }
  const std::string& clientMsg() const { return clientMsg_; }

 private:
  int returnCode_;
  Error err_;
  std::string clientMsg_;
};

Error newHookError(int returnCode, Error err = Error(), std::string clientMsg = "");

using hookExec = std::function<Error(const Context& ctx, const gitcmd::HooksPayload& payload,
                                     const HookServiceClient& client, const std::vector<std::string>& args)>;

struct hookCommand {
  hookExec exec;
  gitcmd::Hook hookType = 0;
};

// The hooks Git runs under their own names.
const std::map<std::string, hookCommand>& hooksBySubcommand();
// The hook of the subcommand form "ostrel-hooks git pack-objects ...".
const hookCommand& packObjectsCommand();

// Chooses the hook by the last element of args[0] and runs it.
Error run(const Context& ctx, const std::vector<std::string>& args);
Error executeHook(const Context& ctx, const hookCommand& cmd, const std::vector<std::string>& args);
Context injectMetadataIntoOutgoingCtx(const Context& ctx, const gitcmd::HooksPayload& payload);
Result<std::shared_ptr<rpc::ClientConn>> dialOstrel(const Context& ctx, const gitcmd::HooksPayload& payload);
// "RPC failed: %w", with the user line for an exhausted server.
Error wrapGRPCError(const Error& err);

// The process environment as "name=value" entries.
std::vector<std::string> environ();

// Caps the processors the calling thread (and the threads it starts) may
// run on at limit, the decimal value of the environment variable
// gitcmd::kPackObjectsHookMaxProcEnv: the first limit CPUs of those it may
// run on now. A value that is no number above 0 changes nothing; neither
// does a limit at or above the CPUs allowed. Returns the CPUs allowed after.
int capProcessors(std::string_view limit);

// The hooks' operations.
Error updateHook(const Context& ctx, const gitcmd::HooksPayload& payload, const HookServiceClient& client,
                 const std::vector<std::string>& args);
Error preReceiveHook(const Context& ctx, const gitcmd::HooksPayload& payload, const HookServiceClient& client,
                     const std::vector<std::string>& args);
Error postReceiveHook(const Context& ctx, const gitcmd::HooksPayload& payload, const HookServiceClient& client,
                      const std::vector<std::string>& args);
Error referenceTransactionHook(const Context& ctx, const gitcmd::HooksPayload& payload,
                               const HookServiceClient& client, const std::vector<std::string>& args);
Error packObjectsHook(const Context& ctx, const gitcmd::HooksPayload& payload, const HookServiceClient& client,
                      const std::vector<std::string>& args);

// The push options Git hands to the hooks in GIT_PUSH_OPTION_COUNT and
// GIT_PUSH_OPTION_<i>.
std::vector<std::string> gitPushOptions();

// The program: sets up logging and tracing, runs the hook, and returns the
// exit status.
int Main(int argc, char** argv);

}  // namespace ostrel::hooks

#endif  // OSTREL_CMD_OSTREL_HOOKS_HOOKS_H_
