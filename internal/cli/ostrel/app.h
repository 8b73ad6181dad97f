// The `ostrel` command line: the command tree, its texts and flags, and how
// the process ends.
//
// The root command and `serve` both run the serve action (serve.h); the
// other subcommands are operator tools. `App::Run` parses the process
// arguments, runs the invoked command's action and turns its result into the
// process's exit status:
//   - no error: 0;
//   - an ExitError: its message, when not empty, on standard error, then its
//     status;
//   - any other error (a parse error, say): written through the process's
//     standard logger (log::Global) on standard error, then 1.
// Help (-h, --help, or the command "help [command...]" beside the
// subcommands of every command that has some) goes to standard output with
// status 0, as does the version (-v, --version on the root): the version
// details of the build.
//
// Thread safety: an App is built and run by one thread.
#ifndef OSTREL_INTERNAL_CLI_OSTREL_APP_H_
#define OSTREL_INTERNAL_CLI_OSTREL_APP_H_

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/log/logger.h"

namespace ostrel::cli {

// An error that ends the process with a status of its own. Its message is
// what the user sees on standard error; an empty one prints nothing.
class ExitError final : public ErrorNode {
 public:
  ExitError(std::string message, int code, Error cause = {})
      : message_(std::move(message)), code_(code), cause_(std::move(cause)) {}
  std::string Message() const override { return message_; }
  Error Unwrap() const override { return cause_; }
  int ExitCode() const { return code_; }

 private:
  std::string message_;
  int code_;
  Error cause_;
};

// How the serve action fails: with a logger, logs `message` at error level
// with err attached and returns an exit error with an empty message and
// status 1; without one, returns an exit error whose message is
// "<message>: <err>", with status 1.
Error exitWithError(const log::Logger* logger, std::string_view message, const Error& err);

// One string flag of a command.
struct Flag {
  std::string name;
  std::string alias;  // one letter, or empty
  bool required = false;
  std::string usage;
};

class Command;
using Action = std::function<Error(const Context& ctx, Command& cmd)>;

// The description of a command and its subcommands.
struct CommandSpec {
  std::string name;
  std::string usage;       // the one-line summary
  std::string usage_text;  // replaces the generated usage line in help
  std::string args_usage;  // what the generated usage line says of the arguments
  std::string description;
  std::vector<Flag> flags;
  Action action;  // none: the command only holds subcommands and shows help
  // Runs before action; an error from it is the command's result and the
  // action does not run.
  Action before;
  std::vector<CommandSpec> subcommands;
};

// The command an action runs for: what was given on the command line.
class Command {
 public:
  // "ostrel", "ostrel serve", "ostrel hooks set".
  const std::string& FullName() const { return full_name_; }
  // The positional arguments, in order.
  const std::vector<std::string>& Args() const { return args_; }
  // The value of a flag; empty when not given.
  std::string String(std::string_view flag) const;
  bool IsSet(std::string_view flag) const;
  // Writes the command's help to Writer().
  void ShowHelp() const;
  // Standard input, output and error of the command.
  Reader& In() const { return *in_; }
  Writer& Out() const { return *out_; }
  Writer& Err() const { return *err_; }

 private:
  friend class App;
  std::string full_name_;
  std::vector<std::string> args_;
  std::map<std::string, std::string, std::less<>> flags_;
  std::string help_;
  Reader* in_ = nullptr;
  Writer* out_ = nullptr;
  Writer* err_ = nullptr;
};

class App {
 public:
  explicit App(CommandSpec root) : root_(std::move(root)) {}

  // Where help, version, results and messages go; the process's standard
  // output and error by default.
  void SetOutput(std::shared_ptr<Writer> out, std::shared_ptr<Writer> err);
  // What the actions read; the process's standard input by default.
  void SetInput(std::shared_ptr<Reader> in);

  // The command at path ({} for the root, {"hooks", "set"}), to change it
  // before Run; nullptr when there is none.
  CommandSpec* Find(const std::vector<std::string>& path);

  // Parses args (the program name first), runs the invoked command's action
  // and returns the process's exit status, having written what the status
  // table above says.
  int Run(const Context& ctx, const std::vector<std::string>& args);

 private:
  CommandSpec root_;
  std::shared_ptr<Reader> in_;
  std::shared_ptr<Writer> out_;
  std::shared_ptr<Writer> err_;
};

// The tree of `ostrel`, with every action bound. No side effects.
std::unique_ptr<App> NewApp();

// The help page of the command at path, as ShowHelp writes it (for tests).
std::string HelpText(const CommandSpec& root, const std::vector<std::string>& path);

}  // namespace ostrel::cli

#endif  // OSTREL_INTERNAL_CLI_OSTREL_APP_H_
