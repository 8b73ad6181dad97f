// The operator subcommands of `ostrel`: `check`, `configuration validate`,
// `hooks set`, `bundle-uri`, `git` and `pool`. Each action first makes the
// process logger write text records of level error and above to standard
// error, so that standard output carries only the command's results.
//
// `hooks set`, `bundle-uri` and `pool` are clients of the running server,
// found through the configured listeners in the order socket_path,
// listen_addr, tls_listen_addr, and they authenticate with the configured
// token (the contents of auth.token_file when one is configured).
//
// Thread safety: each action runs once, on the main thread.
#ifndef OSTREL_INTERNAL_CLI_OSTREL_SUBCOMMANDS_H_
#define OSTREL_INTERNAL_CLI_OSTREL_SUBCOMMANDS_H_

#include <memory>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/cli/ostrel/app.h"
#include "internal/grpc/rpc/client.h"
#include "internal/log/logger.h"
#include "internal/ostrel/config/config.h"
#include "internal/wendex/wendex.h"

namespace ostrel::cli {

// `check <config>`: loads the configuration, unpacks the packed executables
// into a runtime directory of this process (removed afterwards) and asks
// the platform's internal API for its check, printing
// "Checking Wendex API access: " and then "OK" with the platform's version,
// revision, API version and Redis reachability, or "FAILED" (status 1).
// Without exactly one non-empty argument: help and status 2.
Error checkAction(const Context& ctx, Command& cmd);

// The internal API's check through a hook manager built from cfg.
Result<wendex::CheckInfo> checkAPI(const log::Logger& logger, const config::Cfg& cfg);

// `configuration validate`: reads a configuration on standard input and
// prints every problem as JSON (cmd/validate.h). Status 0 when it is
// valid; 2 with the document for problems or a TOML error; 1 with
// "processing input data: ..." on standard error for other failures.
Error validateConfigurationAction(const Context& ctx, Command& cmd);

// `git`: runs the packed Git build the server would run, with the
// command's arguments, standard streams and the process's environment,
// GIT_EXEC_PATH and gc.auto and maintenance.auto set to 0 (through Git's
// configuration variables). The packed Git builds are unpacked into a
// temporary "ostrel-git-*" directory, removed afterwards. The process ends
// with Git's exit status (255 when a signal ended Git).
Error gitAction(const Context& ctx, Command& cmd);

// `hooks set`: sends the tar archive of custom hooks on standard input to
// the repository's SetCustomHooks.
Error setHooksAction(const Context& ctx, Command& cmd);

// `bundle-uri`: asks the server to generate the repository's bundle.
Error bundleURIAction(const Context& ctx, Command& cmd);

// Connects to the server at address (a client address: "unix:", "tcp://",
// "tls://", ...), with the correlation interceptors and, for a token, its
// version-2 credentials on every call. Waits at most timeout for the
// connection to be made; the connection's calls are not bounded by it.
Result<std::shared_ptr<rpc::ClientConn>> dial(const Context& ctx, std::string_view address, std::string_view token,
                                              Duration timeout, std::vector<rpc::DialOption> opts);

// Streams the archive read from input to SetCustomHooks of the repository
// (storage, relativePath): the repository alone in the first message, then
// the data in chunks of at most 128 KiB. The server's refusal arrives when
// the stream is closed: "closing hooks archive stream: %w", joined after
// any earlier error.
Error setRepoHooks(const Context& ctx, const std::shared_ptr<rpc::ClientConn>& conn, Reader& input,
                   std::string_view storage, std::string_view relativePath);

}  // namespace ostrel::cli

#endif  // OSTREL_INTERNAL_CLI_OSTREL_SUBCOMMANDS_H_
