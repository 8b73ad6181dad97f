// The server's life after the serve action has configured the process:
// building its components, listening, serving until told to stop, and
// releasing everything again.
#ifndef OSTREL_INTERNAL_CLI_OSTREL_RUN_H_
#define OSTREL_INTERNAL_CLI_OSTREL_RUN_H_

#include "internal/base/error.h"
#include "internal/cli/ostrel/app.h"
#include "internal/log/logger.h"
#include "internal/ostrel/config/config.h"

namespace ostrel::cli {

// Runs the server until it must end; returns the error that ended it (a
// start-up failure, or the end of serving), none after a clean stop.
// Everything it built is released before it returns.
Error run(const Command& cmd, const log::Logger& logger, config::Cfg cfg);

}  // namespace ostrel::cli

#endif  // OSTREL_INTERNAL_CLI_OSTREL_RUN_H_
