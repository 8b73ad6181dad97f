// The actions and guards of the `kestrane` tree (app.h), one file per group
// of subcommands.
#ifndef OSTREL_INTERNAL_CLI_KESTRANE_SUBCOMMANDS_H_
#define OSTREL_INTERNAL_CLI_KESTRANE_SUBCOMMANDS_H_

#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/cli/app.h"
#include "internal/cli/kestrane/app.h"

namespace ostrel::cli::kestrane {

// What the actions of one run share.
struct Env {
  Secrets secrets;
};

// The positional-argument guards, the before hooks of the subcommands.
Error plainGuard(const Context& ctx, Command& cmd);
Error helpGuard(const Context& ctx, Command& cmd);
Error helpThenPlainGuard(const Context& ctx, Command& cmd);
Error singleArgumentGuard(const Context& ctx, Command& cmd);

// The writer of a command's standard output, shared with checks that keep
// it.
std::shared_ptr<Writer> SharedOut(Command& cmd);

Error serveAction(const Context& ctx, Command& cmd, Env& env);
Error configurationValidateAction(const Context& ctx, Command& cmd);
// The exit status: 0 valid, 1 unreadable, 2 reported.
int validateConfiguration(Reader& in, Writer& out, Writer& errOut);
Error checkAction(const Context& ctx, Command& cmd, Env& env, const CheckFuncs& checks);
Error sqlPingAction(const Context& ctx, Command& cmd, Env& env);
Error sqlMigrateAction(const Context& ctx, Command& cmd, Env& env);
Error sqlMigrateDownAction(const Context& ctx, Command& cmd, Env& env);
Error sqlMigrateStatusAction(const Context& ctx, Command& cmd, Env& env);

}  // namespace ostrel::cli::kestrane

#endif  // OSTREL_INTERNAL_CLI_KESTRANE_SUBCOMMANDS_H_
