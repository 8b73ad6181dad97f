/*
 * Runs a list of checks against the configuration, prints a result for each and ends with a
 * summary. A failed check does not stop the ones after it; only a failure of fatal severity makes
 * the command return an error.
 */
#include "internal/base/format.h"
#include "internal/cli/kestrane/subcommands.h"
#include "internal/log/logger.h"

namespace ostrel::cli::kestrane {
namespace {

namespace service = ::ostrel::kestrane::service;

const Error errFatalChecksFailed = NewError("checks failed");

void printCheckDetails(bool quiet, Writer& w, const service::Check& check) {
  // Leaves the line open, so the result follows on it, as in "Checking x...Passed".
  if (quiet) {
    (void)w.Write(Sprintf("Checking %s...", check.Name));
    return;
  }
  (void)w.Write(Sprintf("Checking %s - %s [%s]\n", check.Name, check.Description, check.Severity));
}

}  // namespace

Error checkAction(const Context& ctx, Command& cmd, Env& env, const CheckFuncs& checks) {
  (void)log::ConfigureCommand();
  // Also fills env.secrets, which Scrub needs later to clean the error messages.
  auto cfg = readConfig(cmd.String("config"), &env.secrets);
  if (!cfg) return cfg.error();
  const bool quiet = cmd.Bool("q");
  Writer& out = cmd.Out();

  int failed = 0;
  bool fatal = false;
  for (const service::CheckFunc& make : checks) {
    const service::Check check = make(*cfg, SharedOut(cmd), quiet);
    // Each check gets its own five seconds, so a slow one does not use up the time of the next.
    auto [check_ctx, cancel] = WithTimeout(ctx, 5 * kSecond);
    printCheckDetails(quiet, out, check);
    if (Error err = check.Run(check_ctx)) {
      ++failed;
      if (check.Severity == service::SeverityFatal) fatal = true;
      (void)out.Write(Sprintf("Failed (%s) error: %s\n", check.Severity, env.secrets.Scrub(err.Message())));
    } else {
      (void)out.Write("Passed\n");
    }
    cancel();
  }
  (void)out.Write("\n");
  // With two failed checks and none of them fatal, the count is printed and the command still
  // succeeds.
  if (!fatal) {
    (void)out.Write(failed == 0 ? std::string("All checks passed.\n")
                                : Sprintf("%d check(s) failed, but none are fatal.\n", failed));
    return Error();
  }
  (void)out.Write(Sprintf("%d check(s) failed, at least one was fatal.\n", failed));
  return errFatalChecksFailed;
}

}  // namespace ostrel::cli::kestrane
