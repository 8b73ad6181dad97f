// The serve action: from one configuration path to a configured process
// that runs the server (run.h) until it is told to stop.
//
// It reads and validates the configuration, builds the process logger
// (standard output, the configured format and level, credentials in URLs
// filtered and long errors cut), warns about configuration the stricter
// check refuses, fits the processor threads to the CPU quota, sets up error
// tracking and tracing, and writes the first ("Starting Ostrel") and last
// ("Ostrel shutdown") log lines of the server's life. A configuration that
// cannot be loaded ends the process with status 1 before anything is
// logged.
//
// Thread safety: called once, on the main thread.
#ifndef OSTREL_INTERNAL_CLI_OSTREL_SERVE_H_
#define OSTREL_INTERNAL_CLI_OSTREL_SERVE_H_

#include <string>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/cli/ostrel/app.h"
#include "internal/log/logger.h"
#include "internal/ostrel/config/config.h"

namespace ostrel::cli {

// Reads the configuration file at path and validates it: the open error
// unchanged (it names the path), the loader's error unchanged, or
// "invalid config: %w". The loader of the tool subcommands too.
Result<config::Cfg> loadConfig(const std::string& path);

// Loads the configuration ("load config: config_path %q: %w") and sets up
// the process around it; returns the process logger and the configuration.
// On error nothing was logged and no logger is returned.
Result<std::pair<log::Logger, config::Cfg>> configure(const std::string& path);

// The action of the root command and of `serve`.
Error serveAction(const Context& ctx, Command& cmd);

}  // namespace ostrel::cli

#endif  // OSTREL_INTERNAL_CLI_OSTREL_SERVE_H_
