// The receiving end of the log hand-over: a program that the server's Git
// runs logs into the server's log through the pipe the server handed down.
//
// Thread safety: may be called from any thread; the logger it returns may be
// used by several threads.
#ifndef OSTREL_INTERNAL_COMMAND_SUBPROCESS_LOGGER_H_
#define OSTREL_INTERNAL_COMMAND_SUBPROCESS_LOGGER_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/log/logger.h"

namespace ostrel::command {

// Looks up an environment variable: its value, or nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment as an EnvLookup.
std::optional<std::string> LookupProcessEnv(const std::string& name);

struct SubprocessLogger {
  log::Logger logger;
  // The log writer; the caller closes it at the end of a successful run.
  std::shared_ptr<WriteCloser> closer;
};

// A logger writing one record per line to the descriptor that
// OSTREL_LOG_CONFIGURATION names, in its format and level, with the fields
// "component" and "correlation_id" (the ID ctx carries). It also configures
// the process-wide loggers. Errors: "unmarshal: %w" (also for an unset or
// empty variable), "invalid log writer file descriptor: %d", "configure:
// %w" (the descriptor is then closed).
Result<SubprocessLogger> NewSubprocessLogger(const Context& ctx, const EnvLookup& getenv, std::string_view component);

}  // namespace ostrel::command

#endif  // OSTREL_INTERNAL_COMMAND_SUBPROCESS_LOGGER_H_
