#include "internal/cli/ostrel/app.h"

#include <CLI/CLI.hpp>
#include <unistd.h>

#include "internal/base/format.h"
#include "internal/version/version.h"

namespace ostrel::cli {

Error exitWithError(const log::Logger* logger, std::string_view message, const Error& err) {
  if (logger != nullptr) {
    logger->WithError(err).Error(message);
    return ExitError("", 1, err);
  }
  return ExitError(Sprintf("%s: %v", message, err), 1, err);
}

std::string Command::String(std::string_view flag) const {
  auto it = flags_.find(flag);
  return it == flags_.end() ? std::string() : it->second;
}

bool Command::IsSet(std::string_view flag) const { return flags_.contains(flag); }

void Command::ShowHelp() const { (void)out_->Write(help_); }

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
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

std::string FlagNames(const Flag& f) {
  std::string names = "--" + f.name + " value";
  if (!f.alias.empty()) names += ", -" + f.alias + " value";
  return names;
}

std::string Table(const std::vector<std::pair<std::string, std::string>>& rows) {
  size_t width = 0;
  for (const auto& [left, right] : rows) width = std::max(width, left.size());
  std::string out;
  for (const auto& [left, right] : rows) {
    out += "   " + left + std::string(width - left.size() + 2, ' ') + right + "\n";
  }
  return out;
}

std::string RenderHelp(const CommandSpec& cmd, const std::string& full_name, bool is_root) {
  std::string out = "NAME:\n" + Indent(full_name + " - " + cmd.usage) + "\nUSAGE:\n";
  if (!cmd.usage_text.empty()) {
    out += Indent(cmd.usage_text);
  } else {
    std::string line = full_name + (is_root ? " [global options]" : "");
    if (!cmd.subcommands.empty()) line += " command";
    line += " [command options]";
    line += " " + (cmd.args_usage.empty() ? std::string("[arguments...]") : cmd.args_usage);
    out += Indent(line);
  }
  if (is_root) out += "\nVERSION:\n" + Indent(Sprintf("%s, version %v", "Ostrel", version::GetVersionString()));
  if (!cmd.description.empty()) out += "\nDESCRIPTION:\n" + Indent(cmd.description);
  if (!cmd.subcommands.empty()) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const CommandSpec& sub : cmd.subcommands) rows.emplace_back(sub.name, sub.usage);
    rows.emplace_back(std::string(kHelpCommand) + ", " + kHelpAlias, kHelpCommandUsage);
    out += "\nCOMMANDS:\n" + Table(rows);
  }
  std::vector<std::pair<std::string, std::string>> rows;
  for (const Flag& f : cmd.flags) rows.emplace_back(FlagNames(f), f.usage + (f.required ? " (required)" : ""));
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
  std::map<std::string, std::string, std::less<>> values;
  std::map<std::string, CLI::Option*, std::less<>> options;
  // The help command of the command at path: args name the command whose
  // help to show.
  bool help = false;
};

void Build(CLI::App& app, const CommandSpec& spec, std::vector<std::string> path,
           std::map<const CLI::App*, std::unique_ptr<Parsed>>& parsed) {
  auto& p = parsed[&app];
  p = std::make_unique<Parsed>();
  p->spec = &spec;
  p->path = path;
  app.set_help_flag("-h,--help", "show help");
  for (const Flag& f : spec.flags) {
    std::string names = "--" + f.name + (f.alias.empty() ? "" : ",-" + f.alias);
    CLI::Option* opt = app.add_option(names, p->values[f.name], f.usage);
    if (f.required) opt->required();
    p->options[f.name] = opt;
  }
  if (spec.action) {
    // Every positional argument goes to the action, which judges them.
    app.add_option("args", p->args)->expected(0, CLI::detail::expected_max_vector_size)->allow_extra_args()->group("");
  }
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
  return const_cast<CommandSpec*>(Lookup(root_, path, &full_name));
}

int App::Run(const Context& ctx, const std::vector<std::string>& args) {
  if (!in_) in_ = std::make_shared<FdReader>(STDIN_FILENO);
  if (!out_) out_ = std::make_shared<FdWriter>(STDOUT_FILENO);
  if (!err_) err_ = std::make_shared<FdWriter>(STDERR_FILENO);

  CLI::App app(root_.description, root_.name);
  std::map<const CLI::App*, std::unique_ptr<Parsed>> parsed;
  Build(app, root_, {}, parsed);
  app.set_version_flag("-v,--version", [] { return version::GetVersionDetails("Ostrel"); }, "print the version");

  // "--" ends the options: what follows goes to the invoked command's
  // arguments untouched (the parser would hand it to a parent command).
  std::vector<const char*> argv;
  std::vector<std::string> after_options;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0 && args[i] == "--") {
      after_options.assign(args.begin() + static_cast<ptrdiff_t>(i) + 1, args.end());
      break;
    }
    argv.push_back(args[i].c_str());
  }
  if (argv.empty()) argv.push_back(root_.name.c_str());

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
    log::Global().Error(e.what());
    return 1;
  }

  const Parsed& p = *parsed.at(Invoked(app));
  if (p.help) {
    std::vector<std::string> path = p.path;
    for (const std::string& name : p.args) {
      path.push_back(name);
      std::string full_name;
      if (Lookup(root_, path, &full_name) == nullptr) {
        log::Global().Error(Sprintf("no help topic for %q", name));
        return 1;
      }
    }
    (void)out_->Write(HelpText(root_, path));
    return 0;
  }
  Command cmd;
  std::string full_name;
  Lookup(root_, p.path, &full_name);
  cmd.full_name_ = full_name;
  cmd.args_ = p.args;
  cmd.args_.insert(cmd.args_.end(), after_options.begin(), after_options.end());
  for (const auto& [name, opt] : p.options) {
    if (opt->count() > 0) cmd.flags_[name] = p.values.at(name);
  }
  cmd.help_ = RenderHelp(*p.spec, full_name, p.path.empty());
  cmd.in_ = in_.get();
  cmd.out_ = out_.get();
  cmd.err_ = err_.get();

  if (!p.spec->action) {
    cmd.ShowHelp();
    return 0;
  }
  Error err = p.spec->before ? p.spec->before(ctx, cmd) : Error();
  if (!err) err = p.spec->action(ctx, cmd);
  if (!err) return 0;
  if (const auto* exit = As<ExitError>(err)) {
    if (std::string msg = exit->Message(); !msg.empty()) (void)err_->Write(msg + "\n");
    return exit->ExitCode();
  }
  log::Global().Error(err.Message());
  return 1;
}

}  // namespace ostrel::cli
