// Git invocations as records, and the words they become.
//
// The server never hands Git an argument vector that a caller assembled
// freely. A `Command` names a subcommand of the table in
// command_description.h, an optional action, options, positional arguments
// and arguments after a "--" separator; `CommandArgs` checks it against the
// table and renders the words that follow Git's global options:
//
//   subcommand [action] option-words... [--end-of-options] positional... [-- post-separator...]
//
// Options are values of any type with an `OptionArgs()` operation (the words
// it adds after the subcommand); global options, rendered before the
// subcommand by the command factory, have a `GlobalArgs()` operation.
// `Flag` and `ValueFlag` serve as both; a configuration pair
// (`config::GitConfig`, rendered as "-c" key=value) is a global option.
//
// Every validation failure wraps `ErrInvalidArg`, except the refusal of a
// "rev-list" argument, which is an InvalidArgument structured error.
//
// Thread safety: all types are immutable values once built; options may be
// shared between commands and threads.
#ifndef OSTREL_INTERNAL_GIT_GITCMD_COMMAND_H_
#define OSTREL_INTERNAL_GIT_GITCMD_COMMAND_H_

#include <concepts>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace ostrel::gitcmd {

// A command or option that fails validation.
extern const Error ErrInvalidArg;
// A subcommand that may update references was given no hooks payload.
extern const Error ErrHookPayloadRequired;

template <typename T>
concept OptionType = requires(const T& t) {
  { t.OptionArgs() } -> std::same_as<Result<std::vector<std::string>>>;
};
template <typename T>
concept GlobalOptionType = requires(const T& t) {
  { t.GlobalArgs() } -> std::same_as<Result<std::vector<std::string>>>;
};

// An option rendered after the subcommand: any value of an OptionType.
class Option {
 public:
  template <typename T>
    requires(!std::same_as<std::decay_t<T>, Option> && OptionType<std::decay_t<T>>)
  Option(T&& option)  // NOLINT: implicit by design, so lists read {Flag{...}, ...}.
      : impl_(std::make_shared<const Model<std::decay_t<T>>>(std::forward<T>(option))) {}

  // The words this option adds, or why it is refused.
  Result<std::vector<std::string>> OptionArgs() const { return impl_->OptionArgs(); }

 private:
  struct Concept {
    virtual ~Concept() = default;
    virtual Result<std::vector<std::string>> OptionArgs() const = 0;
  };
  template <typename T>
  struct Model final : Concept {
    explicit Model(T v) : value(std::move(v)) {}
    Result<std::vector<std::string>> OptionArgs() const override { return value.OptionArgs(); }
    T value;
  };
  std::shared_ptr<const Concept> impl_;
};

// An option rendered before the subcommand: any value of a GlobalOptionType.
class GlobalOption {
 public:
  template <typename T>
    requires(!std::same_as<std::decay_t<T>, GlobalOption> && GlobalOptionType<std::decay_t<T>>)
  GlobalOption(T&& option)  // NOLINT: implicit by design.
      : impl_(std::make_shared<const Model<std::decay_t<T>>>(std::forward<T>(option))) {}

  Result<std::vector<std::string>> GlobalArgs() const { return impl_->GlobalArgs(); }

 private:
  struct Concept {
    virtual ~Concept() = default;
    virtual Result<std::vector<std::string>> GlobalArgs() const = 0;
  };
  template <typename T>
  struct Model final : Concept {
    explicit Model(T v) : value(std::move(v)) {}
    Result<std::vector<std::string>> GlobalArgs() const override { return value.GlobalArgs(); }
    T value;
  };
  std::shared_ptr<const Concept> impl_;
};

// A one-word option such as "--count", "-z" or "--format=%(refname)". The
// name starts with "-" and a letter or digit, or with "--" and a letter or
// digit followed by letters, digits and dashes up to an optional "=" and a
// value joined to it.
struct Flag {
  std::string Name;

  Result<std::vector<std::string>> OptionArgs() const;
  Result<std::vector<std::string>> GlobalArgs() const { return OptionArgs(); }
};

// A two-word option: the name (as for Flag) and the value. A value that
// starts with "-" is never a word of its own, so that it can never be read
// as an option: a long option ("--path") takes it joined ("--path=-x"),
// every other name refuses it.
struct ValueFlag {
  std::string Name;
  std::string Value;

  Result<std::vector<std::string>> OptionArgs() const;
  Result<std::vector<std::string>> GlobalArgs() const { return OptionArgs(); }
};

// A two-word option whose value is a revision ("--source", "--onto"):
// revisions never begin with "-", so such a value is refused, never joined.
struct RevisionFlag {
  std::string Name;
  std::string Value;

  Result<std::vector<std::string>> OptionArgs() const;
};

// A fixed word of this component's own; callers cannot build others.
class StaticOption {
 public:
  Result<std::vector<std::string>> OptionArgs() const { return std::vector<std::string>{value_}; }

 private:
  friend struct StaticOptions;
  explicit StaticOption(std::string value) : value_(std::move(value)) {}
  std::string value_;
};

// "-": tells a subcommand to write to standard output.
extern const StaticOption OutputToStdout;

// One Git invocation.
struct Command {
  // The subcommand; must be in the subcommand table.
  std::string Name;
  // An optional second word ("remote prune", "commit-graph write"): a letter
  // or digit followed by letters, digits and dashes.
  std::string Action;
  // Rendered in order after the action.
  std::vector<Option> Flags;
  // Positional arguments; by default none may start with "-".
  std::vector<std::string> Args;
  // Arguments after a "--" separator (typically paths); not examined.
  std::vector<std::string> PostSepArgs;

  // The validated words of the command, from the subcommand on; global
  // options are not included.
  Result<std::vector<std::string>> CommandArgs() const;
};

// The default check of one positional argument: it must not start with "-".
Error validatePositionalArg(const std::string& arg);

}  // namespace ostrel::gitcmd

#endif  // OSTREL_INTERNAL_GIT_GITCMD_COMMAND_H_
