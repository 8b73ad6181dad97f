// `pool`: records the object-pool state of existing repositories in the
// running server's pool metadata store. For every configured storage, in
// order, it asks the server which repositories borrow from a pool, which
// member of each pool is its upstream, prints what it found on standard
// output and sends the members back to be stored.
//
// A storage that cannot be scanned, queried or stored does not stop the
// others, but the command then fails (status 1) naming every storage that
// failed.
//
// Thread safety: one scanner per run, on one thread.
#ifndef OSTREL_INTERNAL_CLI_OSTREL_POOL_H_
#define OSTREL_INTERNAL_CLI_OSTREL_POOL_H_

#include <string>
#include <vector>

#include "internal.ostrel.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/cli/common/pool.h"
#include "internal/cli/ostrel/app.h"
#include "internal/log/logger.h"
#include "internal/ostrel/config/config.h"

namespace ostrel::cli {

class poolScanner {
 public:
  poolScanner(log::Logger logger, Writer& out, InternalOstrelClient client, std::vector<config::Storage> storages)
      : logger_(std::move(logger)), out_(out), client_(std::move(client)), storages_(std::move(storages)) {}

  // Scans every storage, going on after a failure; the failures joined,
  // each naming its storage.
  Error scanStorages(const Context& ctx) const;
  // Scans, lists the upstreams of and stores one storage, writing the
  // heading, the member count and the members to the output.
  Error scanStorage(const Context& ctx, const std::string& name, const std::string& path) const;

 private:
  log::Logger logger_;
  Writer& out_;
  InternalOstrelClient client_;
  std::vector<config::Storage> storages_;
};

// Refuses positional arguments: help, then "unexpected positional
// arguments" with status 1, and the action does not run.
Error poolBefore(const Context& ctx, Command& cmd);

Error poolAction(const Context& ctx, Command& cmd);

}  // namespace ostrel::cli

#endif  // OSTREL_INTERNAL_CLI_OSTREL_POOL_H_
