#include "internal/command/exit_error.h"

#include "internal/base/exec.h"
#include "internal/base/format.h"

namespace ostrel::command {

std::string ExitError::Message() const {
  if (err_) return err_.Message();
  if (signal_ != 0) return "signal: " + exec::SignalDescription(signal_);
  return Sprintf("exit status %d", exitCode_);
}

std::pair<int, bool> ExitStatus(const Error& err) {
  if (const auto* e = As<ExitError>(err)) return {e->ExitCode(), true};
  if (const auto* e = As<exec::ExitError>(err)) return {e->State().Exited() ? e->ExitCode() : -1, true};
  return {0, false};
}

std::pair<int, bool> ExitSignal(const Error& err) {
  if (const auto* e = As<ExitError>(err)) return {e->Signal(), e->Signal() != 0};
  if (const auto* e = As<exec::ExitError>(err); e != nullptr && e->State().Signaled()) {
    return {e->State().Signal(), true};
  }
  return {0, false};
}

}  // namespace ostrel::command
