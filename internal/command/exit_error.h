// The exit code and terminating signal of a child, carried through error
// chains: many services turn them into an RPC status or a response field.
//
// Thread safety: errors are immutable values.
#ifndef OSTREL_INTERNAL_COMMAND_EXIT_ERROR_H_
#define OSTREL_INTERNAL_COMMAND_EXIT_ERROR_H_

#include <string>
#include <utility>

#include "internal/base/error.h"

namespace ostrel::command {

// The error of a child that exited with a status other than 0 (exitCode) or
// was ended by a signal (exitCode -1, signal).
class ExitError final : public ErrorNode {
 public:
  ExitError(int exitCode, int signal, Error err) : exitCode_(exitCode), signal_(signal), err_(std::move(err)) {}

  // The wrapped error's text; without one "signal: <description>" or
  // "exit status <code>".
  std::string Message() const override;
  Error Unwrap() const override { return err_; }
  std::string TypeName() const override { return "command.ExitError"; }
  int ExitCode() const { return exitCode_; }
  int Signal() const { return signal_; }

 private:
  int exitCode_;
  int signal_;
  Error err_;
};

// The exit code found in err's chain: an ExitError's; a process-exit
// error's status, or -1 for a child ended by a signal. (0, false) when the
// chain holds neither.
std::pair<int, bool> ExitStatus(const Error& err);

// The terminating signal found in err's chain, and whether there was one.
std::pair<int, bool> ExitSignal(const Error& err);

}  // namespace ostrel::command

#endif  // OSTREL_INTERNAL_COMMAND_EXIT_ERROR_H_
