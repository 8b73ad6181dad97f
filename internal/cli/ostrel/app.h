// The `ostrel` command line: the command tree of the server and its
// operator tools, over the generic command tree of internal/cli/app.h.
//
// The root command and `serve` both run the serve action (serve.h); the
// other subcommands are operator tools.
#ifndef OSTREL_INTERNAL_CLI_OSTREL_APP_H_
#define OSTREL_INTERNAL_CLI_OSTREL_APP_H_

#include <memory>
#include <string_view>

#include "internal/base/error.h"
#include "internal/cli/app.h"
#include "internal/log/logger.h"

namespace ostrel::cli {

// How the serve action fails: with a logger, logs `message` at error level
// with err attached and returns an exit error with an empty message and
// status 1; without one, returns an exit error whose message is
// "<message>: <err>", with status 1.
Error exitWithError(const log::Logger* logger, std::string_view message, const Error& err);

// The tree of `ostrel`, with every action bound. No side effects.
std::unique_ptr<App> NewApp();

}  // namespace ostrel::cli

#endif  // OSTREL_INTERNAL_CLI_OSTREL_APP_H_
