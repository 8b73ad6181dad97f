/*
 * Checks a configuration read from the command's input and writes a report and a list of problems.
 * The action refuses arguments and turns a non-zero status of validateConfiguration into the exit
 * error. That function reads the whole input before parsing it, because the scrubber must know the
 * text first. Both outputs are buffered and leave only through the scrubber.
 */
#include <unistd.h>

#include <sstream>

#include "cmd/validate.h"
#include "internal/base/format.h"
#include "internal/cli/kestrane/subcommands.h"
#include "internal/kestrane/config/config.h"
#include "internal/log/logger.h"

namespace ostrel::cli::kestrane {

Error configurationValidateAction(const Context&, Command& cmd) {
  (void)log::Configure(std::make_shared<FdWriter>(STDERR_FILENO), "text", "error");
  if (!cmd.Args().empty()) {
    cmd.ShowHelp();
    return ExitError("invalid argument(s)", 1);
  }
  if (int status = validateConfiguration(cmd.In(), cmd.Out(), cmd.Err()); status != 0) return ExitError("", status);
  return Error();
}

// Returns 0 when validation succeeds, 2 when it fails or WriteTomlReadError returns true, and 1
// when the input cannot be read or that call returns false. Each path runs on to the two writes at
// the end.
int validateConfiguration(Reader& in, Writer& out, Writer& errOut) {
  StringWriter input;
  Secrets secrets;
  StringWriter report, problems;
  int status = 0;
  if (auto copied = Copy(input, in); !copied) {
    (void)problems.Write(Sprintf("processing input data: %v", Errorf("read standard input: %w", copied.error())));
    status = 1;
  } else {
    // The reader may quote what it could not parse: the secrets of the text
    // stay out of the report.
    secrets.AddText(input.str());
    std::istringstream text(input.str());
    auto cfg = ostrel::kestrane::config::FromReader(text);
    if (!cfg) {
      status = cmd::WriteTomlReadError(cfg.error(), report, problems) ? 2 : 1;
    } else {
      secrets.AddConfig(*cfg);
      status = cmd::Validate(*cfg, report, problems) ? 0 : 2;
    }
  }
  (void)out.Write(secrets.Scrub(report.str()));
  (void)errOut.Write(secrets.Scrub(problems.str()));
  return status;
}

}  // namespace ostrel::cli::kestrane
