#include "internal/ostrel/config/command.h"

#include <utility>
#include <vector>

#include "internal/base/exec.h"
#include "internal/base/io.h"

extern char** environ;

namespace ostrel::config {
namespace {

// Keeps the last kMaxStderr bytes written to it.
class TailWriter final : public MemoryWriter {
 public:
  Error Write(std::string_view data) override {
    if (data.size() >= kMaxStderr) {
      tail_.assign(data.substr(data.size() - kMaxStderr));
      return Error();
    }
    tail_.append(data);
    if (tail_.size() > kMaxStderr) tail_.erase(0, tail_.size() - kMaxStderr);
    return Error();
  }
  std::string Take() && { return std::move(tail_); }

 private:
  std::string tail_;
};

}  // namespace

Result<ProgramResult> RunProgram(const std::string& path) {
  // The server's runtime has not been set up yet (no logging, control
  // groups or request accounting), so the program runs as a plain child of
  // the process, bound to a context that never ends.
  exec::Cmd cmd(Context(), {path});
  for (char** e = environ; *e != nullptr; ++e) cmd.Env.emplace_back(*e);
  StringWriter out;
  TailWriter err;
  cmd.Stdout = &out;
  cmd.Stderr = &err;
  if (Error start = cmd.Start()) return std::unexpected(start);
  Error wait = cmd.Wait();
  // Anything but the program's own failure (a failed read of its output)
  // is a failure to run it.
  if (wait && !As<exec::ExitError>(wait)) return std::unexpected(wait);
  return ProgramResult{out.str(), std::move(err).Take(), wait};
}

}  // namespace ostrel::config
