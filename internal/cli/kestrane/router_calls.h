// The subcommands that call the running router's information service:
// `dataloss`, `accept-dataloss`, `metadata` and `verify`.
//
// Each reads the configuration, dials the router's own listener (the
// socket, else listen_addr, else tls_listen_addr) with the configuration's
// token within 10 seconds, makes its calls one after the other and closes
// the connection on every way out. The token leaves the process only as
// the calls' credentials.
//
// Thread safety: an action runs on the thread of its run.
#ifndef OSTREL_INTERNAL_CLI_KESTRANE_ROUTER_CALLS_H_
#define OSTREL_INTERNAL_CLI_KESTRANE_ROUTER_CALLS_H_

#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/cli/app.h"
#include "internal/cli/kestrane/subcommands.h"
#include "kestrane.ostrel.h"

namespace ostrel::cli::kestrane {

Error datalossAction(const Context& ctx, Command& cmd, Env& env);
Error acceptDatalossAction(const Context& ctx, Command& cmd, Env& env);
Error metadataAction(const Context& ctx, Command& cmd, Env& env);
Error verifyAction(const Context& ctx, Command& cmd, Env& env);

// metadata's text of a verification time: "unverified" when absent or not
// a valid time, else "2006-01-02 15:04:05.999999999 +0000 UTC".
std::string verifiedAtText(const GetRepositoryMetadataResponse::Replica& replica);

}  // namespace ostrel::cli::kestrane

#endif  // OSTREL_INTERNAL_CLI_KESTRANE_ROUTER_CALLS_H_
