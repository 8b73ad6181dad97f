/*
 * Copies all of the command's input into memory, parses it as a configuration and validates it.
 * The exit status tells the outcomes apart: 2 when WriteTomlReadError accepts the load error or
 * Validate fails, 1 for any other load failure.
 */
#include <sstream>

#include "cmd/validate.h"
#include "internal/base/io.h"
#include "internal/cli/ostrel/subcommands.h"
#include "internal/log/logger.h"
#include "internal/ostrel/config/config.h"

namespace ostrel::cli {

Error validateConfigurationAction(const Context&, Command& cmd) {
  (void)log::ConfigureCommand();

  // Both branches below replace this placeholder error.
  Result<config::Cfg> cfg = std::unexpected(Error());
  StringWriter input;
  if (auto copied = Copy(input, cmd.In()); !copied) {
    cfg = std::unexpected(Errorf("read standard input: %w", copied.error()));
  } else {
    std::istringstream in(input.str());
    cfg = config::Load(in);
  }

  if (!cfg) {
    if (cmd::WriteTomlReadError(cfg.error(), cmd.Out(), cmd.Err())) return ExitError("", 2);
    return ExitError("", 1);
  }
  if (!cmd::Validate(*cfg, cmd.Out(), cmd.Err())) return ExitError("", 2);
  return Error();
}

}  // namespace ostrel::cli
