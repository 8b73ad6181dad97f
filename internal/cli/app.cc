/*
 * Turns a tree of command descriptions into a CLI11 parser, runs the invoked command with its
 * hooks and returns the exit status. Build binds each flag to storage in a Parsed record; Run then
 * follows the subcommands the parser entered and makes one Command per level. A Command holds the
 * given values as text, falls back to flag defaults and converts on each read. Help pages are
 * rendered from the same tree, not by CLI11. Commands keep raw pointers to the App's flags and
 * streams, so they must not outlive it.
 */
#include "internal/cli/app.h"

#include <CLI/CLI.hpp>
#include <unistd.h>

#include <set>

#include "internal/base/format.h"
#include "internal/version/version.h"

namespace ostrel::cli {

std::string RequiredFlagError::Message() const { return Sprintf("Required flag %q not set", flag_); }

const Flag* Command::FindFlag(std::string_view flag) const {
  for (const Flag* f : known_) {
    // The first match wins. Run lists the command's own flags before those of its ancestors, so a
    // nearer flag hides a farther one of the same name.
    if (f->name == flag) return f;
  }
  return nullptr;
}

// The common source of the typed getters: the given text first, then the default, and an empty
// string for a flag that no level declares.
std::string Command::Text(std::string_view flag) const {
  if (auto it = flags_.find(flag); it != flags_.end()) return it->second;
  const Flag* f = FindFlag(flag);
  return f == nullptr ? std::string() : f->default_value;
}

std::string Command::String(std::string_view flag) const { return Text(flag); }

bool Command::Bool(std::string_view flag) const { return Text(flag) == "true"; }

int64_t Command::Int(std::string_view flag) const {
  const std::string text = Text(flag);
  // Given values were already checked by the parser and written back with std::to_string, so only
  // a default can be malformed here. std::stoll throws on text that does not start with a number,
  // so an int flag's default must be numeric or empty.
  return text.empty() ? 0 : std::stoll(text);
}

uint64_t Command::Uint(std::string_view flag) const {
  const std::string text = Text(flag);
  return text.empty() ? 0 : std::stoull(text);
}

Duration Command::GetDuration(std::string_view flag) const {
  const std::string text = Text(flag);
  if (text.empty()) return Duration();
  // Text that does not parse, which can only come from a default, reads as the zero duration.
  return ParseDuration(text).value_or(Duration());
}

bool Command::IsSet(std::string_view flag) const { return flags_.contains(flag); }

void Command::ShowHelp() const { (void)out_->Write(help_); }

void Command::ShowCommandHelp(std::string_view name) const {
  // Holds direct subcommands only; a deeper name falls back to this command's own page.
  auto it = sub_help_.find(name);
  (void)out_->Write(name == name_ || it == sub_help_.end() ? help_ : it->second);
}

namespace {

// The parser's own help command, beside the subcommands of every command
// that has some: "help [command...]" shows the help of the command named
// by its arguments (of the command it belongs to without any).
constexpr char kHelpCommand[] = "help";
constexpr char kHelpAlias[] = "h";
constexpr char kHelpCommandUsage[] = "show a list of commands or help for one command";

// Every line of text indented by three blanks; empty lines stay empty.
std::string Indent(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty()) out += "   ";
    out += line;
    out += '\n';
    // Without this break the last line would loop forever: npos + 1 wraps to 0, so remove_prefix
    // would remove nothing. Text that ends in a line feed leaves the loop through its condition
    // instead, so "a" and "a\n" give the same output.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

std::string FlagName(const std::string& name) { return (name.size() == 1 ? "-" : "--") + name; }

// A word of the usage in backquotes names the flag's value in help
// ("load configuration from `FILE`": "--config FILE").
std::string Placeholder(const Flag& f) {
  size_t open = f.usage.find('`');
  // The second search runs only when a first backquote was found. A lone backquote leaves close at
  // npos and gives "value", as does a usage with none.
  size_t close = open == std::string::npos ? open : f.usage.find('`', open + 1);
  return close == std::string::npos ? "value" : f.usage.substr(open + 1, close - open - 1);
}

// A flag "config" with alias "c" and placeholder FILE gives "--config FILE, -c FILE"; a bool flag
// shows its names alone.
std::string FlagNames(const Flag& f) {
  const std::string value = f.kind == FlagKind::kBool ? "" : " " + Placeholder(f);
  std::string names = FlagName(f.name) + value;
  if (!f.alias.empty()) names += ", -" + f.alias + value;
  return names;
}

std::string FlagUsage(const Flag& f) {
  std::string usage = f.usage;
  // The backquotes only mark the placeholder, so they are dropped from the text shown.
  std::erase(usage, '`');
  auto add = [&usage](const std::string& note) { usage += (usage.empty() ? "" : " ") + note; };
  if (!f.default_value.empty()) add("(default: " + f.default_value + ")");
  if (f.required) add("(required)");
  return usage;
}

std::string Table(const std::vector<std::pair<std::string, std::string>>& rows) {
  size_t width = 0;
  for (const auto& [left, right] : rows) width = std::max(width, left.size());
  std::string out;
  for (const auto& [left, right] : rows) {
    // Pads to the widest left cell plus two blanks: with a width of 10, a cell of 4 characters
    // gets 8 blanks.
    out += "   " + left + std::string(width - left.size() + 2, ' ') + right + "\n";
  }
  return out;
}

std::string VersionLine(const CommandSpec& root) {
  return root.version.empty() ? Sprintf("%s, version %v", "Ostrel", version::GetVersionString()) : root.version;
}

std::string RenderHelp(const CommandSpec& cmd, const std::string& full_name, bool is_root) {
  std::string out = "NAME:\n" + Indent(full_name + " - " + cmd.usage) + "\nUSAGE:\n";
  if (!cmd.usage_text.empty()) {
    out += Indent(cmd.usage_text);
  } else {
    // For a root "app" with subcommands and no args_usage the line is "app [global options]
    // command [command options] [arguments...]".
    std::string line = full_name + (is_root ? " [global options]" : "");
    if (!cmd.subcommands.empty()) line += " command";
    line += " [command options]";
    line += " " + (cmd.args_usage.empty() ? std::string("[arguments...]") : cmd.args_usage);
    out += Indent(line);
  }
  if (is_root) out += "\nVERSION:\n" + Indent(VersionLine(cmd));
  if (!cmd.description.empty()) out += "\nDESCRIPTION:\n" + Indent(cmd.description);
  if (!cmd.subcommands.empty()) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const CommandSpec& sub : cmd.subcommands) rows.emplace_back(sub.name, sub.usage);
    // Build adds the help command under the same condition, so the page lists it exactly where the
    // parser accepts it. It is not part of the CommandSpec tree and needs a row of its own.
    rows.emplace_back(std::string(kHelpCommand) + ", " + kHelpAlias, kHelpCommandUsage);
    out += "\nCOMMANDS:\n" + Table(rows);
  }
  std::vector<std::pair<std::string, std::string>> rows;
  for (const Flag& f : cmd.flags) rows.emplace_back(FlagNames(f), FlagUsage(f));
  rows.emplace_back("--help, -h", "show help");
  if (is_root) rows.emplace_back("--version, -v", "print the version");
  out += is_root ? "\nGLOBAL OPTIONS:\n" : "\nOPTIONS:\n";
  out += Table(rows);
  return out;
}

// The command at path below root, with its full name; nullptr when there is none.
const CommandSpec* Lookup(const CommandSpec& root, const std::vector<std::string>& path, std::string* full_name) {
  const CommandSpec* cmd = &root;
  *full_name = root.name;
  for (const std::string& name : path) {
    const CommandSpec* next = nullptr;
    for (const CommandSpec& sub : cmd->subcommands) {
      if (sub.name == name) next = &sub;
    }
    // On failure full_name holds just the names matched so far, so callers must not use it as the
    // name of a command.
    if (next == nullptr) return nullptr;
    cmd = next;
    *full_name += " " + name;
  }
  return cmd;
}

// The parser's view of one command, and what it fills in.
struct Parsed {
  const CommandSpec* spec = nullptr;
  std::vector<std::string> path;
  std::vector<std::string> args;
  // The parser writes into these maps through references taken in Build. Map nodes do not move
  // when more flags are added, which keeps those references valid.
  std::map<std::string, std::string, std::less<>> values;  // string and duration flags
  std::map<std::string, bool, std::less<>> bools;
  std::map<std::string, int64_t, std::less<>> ints;
  std::map<std::string, uint64_t, std::less<>> uints;
  // Lets Run tell a flag that was given from one that merely has storage, by the option's count.
  std::map<std::string, CLI::Option*, std::less<>> options;

  // The given value of a flag in its text form.
  std::string Text(const Flag& f) const {
    // Calls at, which throws for an unknown name, so f must be a flag of this record's own spec;
    // Build made an entry for each of those.
    switch (f.kind) {
      case FlagKind::kBool:
        return bools.at(f.name) ? "true" : "false";
      case FlagKind::kInt:
        return std::to_string(ints.at(f.name));
      case FlagKind::kUint:
        return std::to_string(uints.at(f.name));
      default:
        return values.at(f.name);
    }
  }
  // The help command of the command at path: args name the command whose
  // help to show.
  bool help = false;
};

void Build(CLI::App& app, const CommandSpec& spec, std::vector<std::string> path,
           std::map<const CLI::App*, std::unique_ptr<Parsed>>& parsed) {
  // The recursion below adds more entries while p is in use. That works because std::map keeps
  // references to its elements valid on insertion.
  auto& p = parsed[&app];
  p = std::make_unique<Parsed>();
  p->spec = &spec;
  p->path = path;
  app.set_help_flag("-h,--help", "show help");
  for (const Flag& f : spec.flags) {
    std::string names = FlagName(f.name) + (f.alias.empty() ? "" : ",-" + f.alias);
    CLI::Option* opt = nullptr;
    switch (f.kind) {
      case FlagKind::kBool:
        opt = app.add_flag(names, p->bools[f.name], f.usage);
        break;
      case FlagKind::kInt:
        opt = app.add_option(names, p->ints[f.name], f.usage);
        break;
      case FlagKind::kUint:
        // Rejects a value below zero as a parse error.
        opt = app.add_option(names, p->uints[f.name], f.usage)->check(CLI::NonNegativeNumber);
        break;
      case FlagKind::kDuration:
        opt = app.add_option(names, p->values[f.name], f.usage)
                  ->check(CLI::Validator(
                      [](std::string& text) {
                        auto d = ParseDuration(text);
                        // A CLI11 validator reports success with an empty string and failure with
                        // a message. The text stays as typed, and GetDuration parses it again.
                        return d ? std::string() : d.error().Message();
                      },
                      "DURATION"));
        break;
      case FlagKind::kString:
        opt = app.add_option(names, p->values[f.name], f.usage);
        break;
    }
    if (f.required) opt->required();
    p->options[f.name] = opt;
  }
  // A command without an action takes no positional arguments, so a stray word after it is a parse
  // error.
  if (spec.action) {
    // Every positional argument goes to the action, which judges them.
    app.add_option("args", p->args)->expected(0, CLI::detail::expected_max_vector_size)->allow_extra_args()->group("");
  }
  // At most one subcommand per level, which is why Invoked and Run may follow just the first entry
  // of get_subcommands.
  if (!spec.subcommands.empty()) app.require_subcommand(0, 1);
  for (const CommandSpec& sub : spec.subcommands) {
    std::vector<std::string> sub_path = path;
    sub_path.push_back(sub.name);
    Build(*app.add_subcommand(sub.name, sub.usage), sub, sub_path, parsed);
  }
  if (!spec.subcommands.empty()) {
    CLI::App* help = app.add_subcommand(kHelpCommand, kHelpCommandUsage)->alias(kHelpAlias);
    help->set_help_flag("-h,--help", "show help");
    auto& h = parsed[help];
    h = std::make_unique<Parsed>();
    h->spec = &spec;
    // The help command carries its parent's path, so "help" alone and "help -h" both show the
    // parent's page.
    h->path = path;
    h->help = true;
    help->add_option("command", h->args)->expected(0, CLI::detail::expected_max_vector_size)->group("");
  }
}

// The deepest command the parser entered.
const CLI::App* Invoked(const CLI::App& root) {
  const CLI::App* app = &root;
  for (;;) {
    auto subs = app->get_subcommands();
    if (subs.empty()) return app;
    app = subs.front();
  }
}

// Every flag name of the tree: those of one letter and the longer ones.
void CollectFlagNames(const CommandSpec& spec, std::set<std::string, std::less<>>& long_names,
                      std::set<std::string, std::less<>>& short_names) {
  for (const Flag& f : spec.flags) (f.name.size() == 1 ? short_names : long_names).insert(f.name);
  for (const CommandSpec& sub : spec.subcommands) CollectFlagNames(sub, long_names, short_names);
}

// One argument in the spelling the parser knows: "-config" as "--config",
// "--f" as "-f"; anything else unchanged.
std::string Respell(const std::string& arg, const std::set<std::string, std::less<>>& long_names,
                    const std::set<std::string, std::less<>>& short_names) {
  // Leaves positional arguments alone, and also a single "-".
  if (arg.size() < 2 || arg[0] != '-') return arg;
  const bool two = arg[1] == '-';
  std::string_view name = std::string_view(arg).substr(two ? 2 : 1);
  // Compares the name without its value: "-config=x" is looked up as "config" and becomes
  // "--config=x".
  name = name.substr(0, name.find('='));
  if (!two && name.size() > 1 && long_names.contains(name)) return "-" + arg;
  if (two && name.size() == 1 && short_names.contains(name)) return arg.substr(1);
  return arg;
}

}  // namespace

std::string HelpText(const CommandSpec& root, const std::vector<std::string>& path) {
  std::string full_name;
  const CommandSpec* cmd = Lookup(root, path, &full_name);
  return cmd == nullptr ? std::string() : RenderHelp(*cmd, full_name, path.empty());
}

void App::SetInput(std::shared_ptr<Reader> in) { in_ = std::move(in); }

void App::SetOutput(std::shared_ptr<Writer> out, std::shared_ptr<Writer> err) {
  out_ = std::move(out);
  err_ = std::move(err);
}

CommandSpec* App::Find(const std::vector<std::string>& path) {
  std::string full_name;
  // Lookup only reads, but root_ is not const here, so writing through the result is well defined.
  // The pointer leads into the subcommand vectors, and adding a command to the vector that holds
  // it may invalidate it.
  return const_cast<CommandSpec*>(Lookup(root_, path, &full_name));
}

void App::Fail(const std::string& message) const {
  if (opts_.plain_errors) {
    (void)err_->Write(message + "\n");
  } else {
    log::Global().Error(message);
  }
}

int App::Run(const Context& ctx, const std::vector<std::string>& args) {
  if (!in_) in_ = std::make_shared<FdReader>(STDIN_FILENO);
  if (!out_) out_ = std::make_shared<FdWriter>(STDOUT_FILENO);
  if (!err_) err_ = std::make_shared<FdWriter>(STDERR_FILENO);

  CLI::App app(root_.description, root_.name);
  std::map<const CLI::App*, std::unique_ptr<Parsed>> parsed;
  Build(app, root_, {}, parsed);
  if (root_.version.empty()) {
    app.set_version_flag("-v,--version", [] { return version::GetVersionDetails("Ostrel"); }, "print the version");
  } else {
    app.set_version_flag("-v,--version", root_.version, "print the version");
  }

  std::set<std::string, std::less<>> long_names, short_names;
  // Names come from the whole tree because the spelling is settled before the parser knows which
  // command is invoked.
  if (opts_.single_dash_long_flags) CollectFlagNames(root_, long_names, short_names);

  // "--" ends the options: what follows goes to the invoked command's
  // arguments untouched (the parser would hand it to a parent command).
  std::vector<std::string> given;
  std::vector<std::string> after_options;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0 && args[i] == "--") {
      // Only the first "--" splits; a later one is an ordinary argument, so "-- a -- b" passes on
      // "a", "--" and "b".
      after_options.assign(args.begin() + static_cast<ptrdiff_t>(i) + 1, args.end());
      break;
    }
    given.push_back(i > 0 && opts_.single_dash_long_flags ? Respell(args[i], long_names, short_names) : args[i]);
  }
  // The parser takes the first entry as the program name, so an empty list needs one.
  if (given.empty()) given.push_back(root_.name);
  std::vector<const char*> argv;
  // These pointers borrow from given, which must not change until the parse is over.
  for (const std::string& a : given) argv.push_back(a.c_str());

  // CLI11 reports help and version requests as exceptions derived from ParseError, so their
  // handlers must come before the general one or they would end with status 1.
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::CallForHelp&) {
    const Parsed& p = *parsed.at(Invoked(app));
    (void)out_->Write(HelpText(root_, p.path));
    return 0;
  } catch (const CLI::CallForVersion& e) {
    (void)out_->Write(std::string(e.what()) + "\n");
    return 0;
  } catch (const CLI::ParseError& e) {
    Fail(e.what());
    return 1;
  }

  const Parsed& p = *parsed.at(Invoked(app));
  if (p.help) {
    std::vector<std::string> path = p.path;
    for (const std::string& name : p.args) {
      path.push_back(name);
      std::string full_name;
      // Checked after every name, so the message quotes the first unknown one.
      if (Lookup(root_, path, &full_name) == nullptr) {
        Fail(Sprintf("no help topic for %q", name));
        return 1;
      }
    }
    (void)out_->Write(HelpText(root_, path));
    // Help returns before any hook runs.
    return 0;
  }

  // The commands from the root down to the invoked one, with what the
  // parser filled in for each.
  std::vector<const Parsed*> chain;
  for (const CLI::App* level = &app;;) {
    chain.push_back(parsed.at(level).get());
    auto subs = level->get_subcommands();
    if (subs.empty()) break;
    level = subs.front();
  }
  std::vector<std::string> invoked_args = p.args;
  invoked_args.insert(invoked_args.end(), after_options.begin(), after_options.end());

  // Sized once, so a level's before and after hooks receive the same Command object.
  std::vector<Command> cmds(chain.size());
  for (size_t level = 0; level < chain.size(); ++level) {
    const Parsed& at = *chain[level];
    Command& cmd = cmds[level];
    Lookup(root_, at.path, &cmd.full_name_);
    cmd.name_ = at.spec->name;
    // Gives each level the command names below it, then the arguments. For "hooks set x" the root
    // sees "hooks", "set", "x", the next level "set", "x", and the last one "x".
    cmd.args_.assign(p.path.begin() + static_cast<ptrdiff_t>(at.path.size()), p.path.end());
    cmd.args_.insert(cmd.args_.end(), invoked_args.begin(), invoked_args.end());
    for (size_t up = 0; up <= level; ++up) {
      const Parsed& above = *chain[up];
      for (const Flag& f : above.spec->flags) {
        // Levels go from the root down, so a value given nearer the command overwrites an
        // ancestor's. Flags not given stay out of flags_, which is what IsSet relies on.
        if (above.options.at(f.name)->count() > 0) cmd.flags_[f.name] = above.Text(f);
      }
    }
    // Counts down from the command to the root, the order FindFlag needs; testing before the
    // decrement keeps the unsigned index from wrapping at 0.
    for (size_t up = level + 1; up-- > 0;) {
      for (const Flag& f : chain[up]->spec->flags) cmd.known_.push_back(&f);
    }
    cmd.help_ = RenderHelp(*at.spec, cmd.full_name_, at.path.empty());
    for (const CommandSpec& sub : at.spec->subcommands) {
      cmd.sub_help_[sub.name] = RenderHelp(sub, cmd.full_name_ + " " + sub.name, false);
    }
    cmd.in_ = in_.get();
    cmd.out_ = out_.get();
    cmd.err_ = err_.get();
  }
  Command& cmd = cmds.back();

  Error err;
  size_t ran = 0;  // how many before hooks ran without error
  for (; ran < chain.size(); ++ran) {
    const CommandSpec& spec = *chain[ran]->spec;
    if (!spec.before) continue;
    // Breaking here leaves ran at the failing level, so that level's after hook is skipped. With
    // three levels and a failure at index 1, ran is 1 and only the root's after hook runs.
    if (err = spec.before(ctx, cmds[ran]); err) break;
  }
  if (!err) {
    if (p.spec->action) {
      err = p.spec->action(ctx, cmd);
    } else {
      cmd.ShowHelp();
    }
  }
  for (size_t level = ran; level-- > 0;) {
    const CommandSpec& spec = *chain[level]->spec;
    if (!spec.after) continue;
    // The first error decides the result; one from an after hook counts only when nothing failed
    // before it, and the remaining hooks still run.
    if (Error after = spec.after(ctx, cmds[level]); after && !err) err = after;
  }
  if (!err) return 0;
  if (const auto* exit = As<ExitError>(err)) {
    if (std::string msg = exit->Message(); !msg.empty()) (void)err_->Write(msg + "\n");
    return exit->ExitCode();
  }
  Fail(err.Message());
  return 1;
}

}  // namespace ostrel::cli
