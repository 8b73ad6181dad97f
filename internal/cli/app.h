// A command tree over CLI11 for the system's programs: commands with
// subcommands, typed flags, hooks around the actions, generated help and a
// version flag.
//
// `App::Run` parses the process arguments, runs the hooks and the invoked
// command's action and turns the result into the process's exit status:
//   - no error: 0;
//   - an ExitError: its message, when not empty, on standard error, then its
//     status;
//   - any other error (a parse error, say): written through the process's
//     standard logger (log::Global) on standard error, or as plain text and
//     a line feed with AppOptions::plain_errors, then 1.
// Help (-h, --help, or the command "help [command...]" beside the
// subcommands of every command that has some) goes to standard output with
// status 0, as does the version (-v, --version on the root).
//
// One invocation runs, in order: the before hooks from the root down to the
// invoked command (the first error stops there), the action, then the after
// hooks of the commands whose before hook ran, from the invoked command up
// to the root, whatever the action returned. A hook of an ancestor sees as
// its arguments the names of the commands below it and the invoked
// command's arguments.
//
// Thread safety: an App is built and run by one thread.
#ifndef OSTREL_INTERNAL_CLI_APP_H_
#define OSTREL_INTERNAL_CLI_APP_H_

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/duration.h"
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

// "Required flag %q not set": a flag a command needs but the parser does not
// insist on.
class RequiredFlagError final : public ErrorNode {
 public:
  explicit RequiredFlagError(std::string flag) : flag_(std::move(flag)) {}
  std::string Message() const override;
  std::string TypeName() const override { return "cli.RequiredFlagError"; }
  const std::string& Flag() const { return flag_; }

 private:
  std::string flag_;
};

enum class FlagKind { kString, kBool, kInt, kUint, kDuration };

// One flag of a command. A name of one letter is written "-x"; a longer one
// "--name" (and "-name" with AppOptions::single_dash_long_flags). A bool
// flag takes no value ("--f", or "--f=false").
struct Flag {
  std::string name;
  std::string alias;  // one letter, or empty
  bool required = false;
  std::string usage;
  FlagKind kind = FlagKind::kString;
  // The value when the flag is not given, in the flag's text form ("true",
  // "10", "6h0m0s"); empty is the kind's zero value.
  std::string default_value;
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
  // Runs once the action returned, when before ran without error.
  Action after;
  // The root's version line, shown in its help and by the version flag;
  // empty: the build's version details as "Ostrel".
  std::string version;
};

// The command an action runs for: what was given on the command line.
class Command {
 public:
  // "ostrel", "ostrel serve", "ostrel hooks set".
  const std::string& FullName() const { return full_name_; }
  // The command's own name: "serve".
  const std::string& Name() const { return name_; }
  // The positional arguments, in order.
  const std::vector<std::string>& Args() const { return args_; }
  // The value of a flag of this command or of a command above it (the
  // nearest that has the flag); the flag's default when not given.
  std::string String(std::string_view flag) const;
  bool Bool(std::string_view flag) const;
  int64_t Int(std::string_view flag) const;
  uint64_t Uint(std::string_view flag) const;
  Duration GetDuration(std::string_view flag) const;
  // Whether the flag was given on the command line.
  bool IsSet(std::string_view flag) const;
  // Writes the command's help to Out().
  void ShowHelp() const;
  // Writes the help of this command's subcommand name to Out(), or this
  // command's own when it is called name or has no such subcommand.
  void ShowCommandHelp(std::string_view name) const;
  // Standard input, output and error of the command.
  Reader& In() const { return *in_; }
  Writer& Out() const { return *out_; }
  Writer& Err() const { return *err_; }

 private:
  friend class App;
  const Flag* FindFlag(std::string_view flag) const;
  std::string Text(std::string_view flag) const;

  std::string full_name_;
  std::string name_;
  std::vector<std::string> args_;
  std::map<std::string, std::string, std::less<>> flags_;
  std::vector<const Flag*> known_;  // this command's flags, then its ancestors'
  std::string help_;
  std::map<std::string, std::string, std::less<>> sub_help_;
  Reader* in_ = nullptr;
  Writer* out_ = nullptr;
  Writer* err_ = nullptr;
};

struct AppOptions {
  // Errors without an exit status of their own go to standard error as
  // their text and a line feed, not through the process's logger.
  bool plain_errors = false;
  // Long flag names may also be written with one dash ("-config"), and
  // one-letter names with two ("--f").
  bool single_dash_long_flags = false;
};

class App {
 public:
  explicit App(CommandSpec root, AppOptions opts = {}) : root_(std::move(root)), opts_(opts) {}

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
  // Reports an error without an exit status of its own.
  void Fail(const std::string& message) const;

  CommandSpec root_;
  AppOptions opts_;
  std::shared_ptr<Reader> in_;
  std::shared_ptr<Writer> out_;
  std::shared_ptr<Writer> err_;
};

// The help page of the command at path, as ShowHelp writes it (for tests).
std::string HelpText(const CommandSpec& root, const std::vector<std::string>& path);

}  // namespace ostrel::cli

#endif  // OSTREL_INTERNAL_CLI_APP_H_
