#include "internal/git/gitcmd/command.h"

#include <re2/re2.h>

#include "internal/base/format.h"
#include "internal/base/utf8.h"
#include "internal/git/byte_pattern.h"
#include "internal/git/gitcmd/command_description.h"
#include "internal/structerr/structerr.h"

namespace ostrel::gitcmd {

// Every refusal is the caller's bad input, whatever wraps it on the way to
// the client.
const Error ErrInvalidArg = structerr::NewInvalidArgument("invalid argument");
const Error ErrHookPayloadRequired = NewError("hook payload is required but not configured");

struct StaticOptions {
  static StaticOption Make(std::string value) { return StaticOption(std::move(value)); }
};
const StaticOption OutputToStdout = StaticOptions::Make("-");

namespace {

// A short option and what follows it ("-z", "-U3", "-M50%"), or a long
// option whose name, up to an optional "=value", is letters, digits and
// dashes: the whole name is checked, not only its first characters.
const RE2& flagRegex() {
  static const auto re = git::CompileBytePattern(R"(^(-[[:alnum:]]|--[[:alnum:]][-[:alnum:]]*(=|$)))");
  return *re;
}

const RE2& actionRegex() {
  static const auto re = git::CompileBytePattern(R"(^[[:alnum:]]+[-[:alnum:]]*$)");
  return *re;
}

}  // namespace

Result<std::vector<std::string>> Flag::OptionArgs() const {
  if (!RE2::PartialMatch(Name, flagRegex())) {
    return std::unexpected(Errorf("flag %q failed regex validation: %w", utf8::Abbreviate(Name), ErrInvalidArg));
  }
  return std::vector<std::string>{Name};
}

Result<std::vector<std::string>> ValueFlag::OptionArgs() const {
  if (!RE2::PartialMatch(Name, flagRegex())) {
    return std::unexpected(Errorf("value flag %q failed regex validation: %w", utf8::Abbreviate(Name), ErrInvalidArg));
  }
  if (Value.starts_with('-')) {
    // Two words would let the value pass for an option of its own; a long
    // option takes its value joined to it, where it is only ever a value.
    if (Name.starts_with("--") && Name.find('=') == std::string::npos) {
      return std::vector<std::string>{Name + "=" + Value};
    }
    return std::unexpected(
        Errorf("value %q of flag %q cannot start with dash '-': %w", utf8::Abbreviate(Value), Name, ErrInvalidArg));
  }
  return std::vector<std::string>{Name, Value};
}

Result<std::vector<std::string>> RevisionFlag::OptionArgs() const {
  if (!RE2::PartialMatch(Name, flagRegex())) {
    return std::unexpected(Errorf("value flag %q failed regex validation: %w", utf8::Abbreviate(Name), ErrInvalidArg));
  }
  if (Value.starts_with('-')) {
    return std::unexpected(
        Errorf("value %q of flag %q cannot start with dash '-': %w", utf8::Abbreviate(Value), Name, ErrInvalidArg));
  }
  return std::vector<std::string>{Name, Value};
}

Error validatePositionalArg(const std::string& arg) {
  if (arg.starts_with('-')) {
    return Errorf("positional arg %q cannot start with dash '-': %w", utf8::Abbreviate(arg), ErrInvalidArg);
  }
  return nullptr;
}

Result<std::vector<std::string>> Command::CommandArgs() const {
  const commandDescription* desc = LookupCommandDescription(Name);
  if (desc == nullptr) return std::unexpected(Errorf("invalid sub command name %q: %w", Name, ErrInvalidArg));

  std::vector<std::string> words{Name};
  if (!Action.empty()) {
    if (!RE2::PartialMatch(Action, actionRegex())) {
      return std::unexpected(Errorf("invalid action %q: %w", Action, ErrInvalidArg));
    }
    words.push_back(Action);
  }
  for (const Option& option : Flags) {
    Result<std::vector<std::string>> option_words = option.OptionArgs();
    if (!option_words) return option_words;
    words.insert(words.end(), option_words->begin(), option_words->end());
  }
  if (desc->supportsEndOfOptions()) words.push_back("--end-of-options");

  if (desc->validatePositionalArgs != nullptr) {
    if (Error err = desc->validatePositionalArgs(Args)) return std::unexpected(err);
  } else {
    for (const std::string& arg : Args) {
      if (Error err = validatePositionalArg(arg)) return std::unexpected(err);
    }
  }
  words.insert(words.end(), Args.begin(), Args.end());
  if (!PostSepArgs.empty()) {
    words.push_back("--");
    words.insert(words.end(), PostSepArgs.begin(), PostSepArgs.end());
  }
  // No word of a command line can hold a NUL byte: the rest of it would be
  // lost on the way to Git.
  for (const std::string& word : words) {
    if (word.find('\0') != std::string::npos) {
      return std::unexpected(Errorf("argument %q contains a NUL byte: %w", utf8::Abbreviate(word), ErrInvalidArg));
    }
  }
  return words;
}

}  // namespace ostrel::gitcmd
