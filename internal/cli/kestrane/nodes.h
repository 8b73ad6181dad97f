// The subcommands that work on the nodes straight from the configuration,
// without a running router: dial-nodes, list-storages,
// list-untracked-repositories and pool.
#ifndef OSTREL_INTERNAL_CLI_KESTRANE_NODES_H_
#define OSTREL_INTERNAL_CLI_KESTRANE_NODES_H_

#include "internal/cli/kestrane/subcommands.h"

namespace ostrel::cli::kestrane {

Error dialNodesAction(const Context& ctx, Command& cmd, Env& env);
Error listStoragesAction(const Context& ctx, Command& cmd, Env& env);
Error listUntrackedRepositoriesAction(const Context& ctx, Command& cmd, Env& env);
Error poolAction(const Context& ctx, Command& cmd, Env& env);

}  // namespace ostrel::cli::kestrane

#endif  // OSTREL_INTERNAL_CLI_KESTRANE_NODES_H_
