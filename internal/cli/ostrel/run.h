// The server's life after the serve action has configured the process:
// building its components, listening, serving until told to stop, and
// releasing everything again.
//
// run builds the components one after another, each from those before it:
// the runtime directory, control groups and the load monitor, the packed
// executables, the bootstrap, the Git command factory, transactions, the
// storage locator and repository counter, the pool of connections to other
// servers, the cat-file cache, repository handles, the disk cache, the
// concurrency limiters (per RPC, pack-objects, adaptive calculation), the
// MVCC cache factory, housekeeping and its middleware, the MVCC migration
// handler and interceptors, the burden monitor and load shedder, the MVCC
// cache interceptor and the server factory, the platform's internal API
// client (a stub when Git hooks are bypassed), the post-receive registry and
// the hook manager, and the object-pool metadata store; then one server per listener, the metrics endpoint, the storages'
// metadata files and the background tasks. Steps that fail end run with
// their error after what was set up so far has been released, the last
// arranged first.
#ifndef OSTREL_INTERNAL_CLI_OSTREL_RUN_H_
#define OSTREL_INTERNAL_CLI_OSTREL_RUN_H_

#include <functional>
#include <string_view>

#include "internal/base/error.h"
#include "internal/cli/ostrel/app.h"
#include "internal/log/logger.h"
#include "internal/ostrel/config/config.h"

namespace ostrel::cli {

// Runs the server until it must end; returns the error that ended it (a
// start-up failure, or the end of serving), none after a clean stop.
// Everything it built is released before it returns.
Error run(const Command& cmd, const log::Logger& logger, config::Cfg cfg);

// What tests see of run: a failure injected before a step (by the step's
// name; "wait" stands for the bootstrap's wait returning that error), and
// each release by name as it runs.
struct runHooks {
  std::function<Error(std::string_view step)> beforeStep;
  std::function<void(std::string_view release)> onRelease;
};
Error runWith(const Command& cmd, const log::Logger& logger, config::Cfg cfg, const runHooks& hooks);

}  // namespace ostrel::cli

#endif  // OSTREL_INTERNAL_CLI_OSTREL_RUN_H_
