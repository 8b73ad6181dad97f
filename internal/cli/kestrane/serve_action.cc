#include <chrono>
#include <ctime>

#include "internal/base/format.h"
#include "internal/cli/kestrane/serve.h"
#include "internal/cli/kestrane/subcommands.h"

namespace ostrel::cli::kestrane {
namespace {

// The value of -config; without one, the help of serve and "Required flag
// "config" not set" as the process's standard logger writes it (date and
// time first), and status 2.
Result<std::string> mustProvideConfigFlag(Command& cmd, std::string_view command) {
  std::string path = cmd.String("config");
  if (!path.empty()) return path;
  cmd.ShowCommandHelp(command);
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof(stamp), "%Y/%m/%d %H:%M:%S", &local);
  (void)cmd.Err().Write(Sprintf("%s Required flag %q not set\n", stamp, "config"));
  return std::unexpected(ExitError("", 2));
}

}  // namespace

Error serveAction(const Context&, Command& cmd, Env& env) {
  if (!cmd.Args().empty()) return unexpectedPositionalArgsError(cmd.Name());
  auto path = mustProvideConfigFlag(cmd, "serve");
  if (!path) return path.error();
  auto cfg = readConfig(*path, &env.secrets);
  if (!cfg) return cfg.error();
  if (int status = Serve(cmd.Name(), *cfg, &env.secrets); status != 0) return ExitError("", status);
  return Error();
}

}  // namespace ostrel::cli::kestrane
