// Running the configuration program: a child process with no arguments, no
// shell and no standard input, whose output is collected; the server and the
// router run their configuration programs through it.
//
// Thread safety: RunProgram may be called from any thread; it blocks until
// the child has exited and has been reaped.
#ifndef OSTREL_INTERNAL_OSTREL_CONFIG_COMMAND_H_
#define OSTREL_INTERNAL_OSTREL_CONFIG_COMMAND_H_

#include <string>

#include "internal/base/error.h"

namespace ostrel::config {

struct ProgramResult {
  std::string stdout_text;
  // The end of standard error: at most kMaxStderr bytes are kept.
  std::string stderr_text;
  // "exit status %d" or "signal: %s" when the program failed; no error when
  // it exited with status 0.
  Error exit_error;
};

inline constexpr size_t kMaxStderr = 8192;

// Runs the program `path` (a name without a slash is looked up in PATH)
// with the process's environment and working directory until it exits.
// Fails only when it cannot be started or its output cannot be read.
Result<ProgramResult> RunProgram(const std::string& path);

}  // namespace ostrel::config

#endif  // OSTREL_INTERNAL_OSTREL_CONFIG_COMMAND_H_
