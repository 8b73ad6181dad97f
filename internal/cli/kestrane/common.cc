/*
 * Shared helpers for the kestrane subcommands: config loading, database opening, address choice,
 * positional-argument checks and the masking of secrets in text. A Secrets object is filled while
 * the config is read, from the parsed values or, if parsing fails, from the raw file text. Scrub
 * then masks what was collected by that point, so text has to pass through it after readConfig has
 * run.
 */
#include <re2/re2.h>

#include <algorithm>

#include "internal/base/os.h"

#include "internal/base/format.h"
#include "internal/cli/kestrane/app.h"
#include "internal/cli/kestrane/subcommands.h"

namespace ostrel::cli::kestrane {

namespace k = ::ostrel::kestrane;

std::string unexpectedPositionalArgsError::Message() const {
  return Sprintf("%s doesn't accept positional arguments", Command);
}

std::string requiredParameterError::Message() const { return Sprintf("%q is a required parameter", param_); }

// Empty values must stay out: find("") matches at once, so the replace loop in Scrub would never
// end.
void Secrets::Add(std::string secret) {
  if (secret.empty()) return;
  std::lock_guard lock(mu_);
  secrets_.push_back(std::move(secret));
}

void Secrets::AddConfig(const k::config::Config& cfg) {
  Add(cfg.db.password);
  Add(cfg.db.session_pooled.password);
  Add(cfg.auth.token);
  Add(cfg.auth.GetToken());
  for (const auto& vs : cfg.virtual_storages) {
    for (const auto& node : vs.nodes) Add(node.token);
  }
}

void Secrets::AddText(std::string_view toml) {
  // Basic, literal and bare values of the keys, also inside inline tables.
  static const RE2 kSecretValue(
      R"re((?:password|token)["']?\s*=\s*(?:"((?:[^"\\\n]|\\.)*)"?|'([^'\n]*)'?|([^\s,}\]#]+)))re");
  re2::StringPiece input(toml.data(), toml.size());
  std::string basic, literal, bare;
  // Each match advances input, so the scan ends at the last key. One alternative matches at a
  // time; Add drops the empty captures of the others.
  while (RE2::FindAndConsume(&input, kSecretValue, &basic, &literal, &bare)) {
    for (std::string* value : {&basic, &literal, &bare}) {
      Add(*value);
      value->clear();
    }
  }
}

std::string Secrets::Scrub(std::string text) const {
  std::vector<std::string> secrets;
  {
    // Copied under the lock so that sorting and replacing don't block a concurrent Add.
    std::lock_guard lock(mu_);
    secrets = secrets_;
  }
  // Longest first, so that a secret holding another goes whole.
  std::sort(secrets.begin(), secrets.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const std::string& secret : secrets) {
    for (size_t at; (at = text.find(secret)) != std::string::npos;) text.replace(at, secret.size(), "[FILTERED]");
  }
  static const RE2 kUserInfo(R"re(://[^/@\s"']+@)re");
  RE2::GlobalReplace(&text, kUserInfo, "://[FILTERED]@");
  return text;
}

Result<k::config::Config> readConfig(const std::string& path, Secrets* secrets) {
  auto cfg = k::config::FromFile(path);
  if (!cfg) {
    if (secrets != nullptr) {
      // The reader may quote what it could not parse.
      if (auto text = os::ReadFile(path)) secrets->AddText(*text);
    }
    return std::unexpected(Errorf("error reading config file: %w", cfg.error()));
  }
  // Registered before Validate, so the secrets are already known if validation fails and its error
  // gets scrubbed.
  if (secrets != nullptr) secrets->AddConfig(*cfg);
  if (Error err = cfg->Validate()) return std::unexpected(Errorf("validating config: %w", err));
  // Without the legacy opt-in, whatever strategy the file names is overwritten, after it has been
  // validated.
  if (!cfg->allow_legacy_electors) {
    cfg->failover.election_strategy = std::string(k::config::ElectionStrategyPerRepository);
  }
  return cfg;
}

Result<OpenedDB> openDB(Writer&, const k::config::DB& conf) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30 * kSecond);
  auto db = k::wxsql::OpenDB(ctx, conf);
  // The 30 seconds bound the opening alone; the context is cancelled before the result is even
  // checked.
  cancel();
  if (!db) return std::unexpected(Errorf("sql open: %w", db.error()));
  // Closing the pool cannot fail, so "sql close: %v" is never written.
  return OpenedDB{*db, [db = *db] { db->Close(); }};
}

// The first address set wins: Unix socket, then TCP, then TLS.
Result<std::string> getNodeAddress(const k::config::Config& cfg) {
  if (!cfg.socket_path.empty()) return "unix:" + cfg.socket_path;
  if (!cfg.listen_addr.empty()) return "tcp://" + cfg.listen_addr;
  if (!cfg.tls_listen_addr.empty()) return "tls://" + cfg.tls_listen_addr;
  return std::unexpected(NewError("no Kestrane address configured"));
}

Error plainGuard(const Context&, Command& cmd) {
  if (!cmd.Args().empty()) return unexpectedPositionalArgsError(cmd.Name());
  return Error();
}

Error helpGuard(const Context&, Command& cmd) {
  if (cmd.Args().empty()) return Error();
  cmd.ShowHelp();
  // Carries exit status 1 with the message, where helpThenPlainGuard returns the plain error after
  // the same help.
  return ExitError(unexpectedPositionalArgsError(cmd.Name()).Message(), 1);
}

Error helpThenPlainGuard(const Context&, Command& cmd) {
  if (cmd.Args().empty()) return Error();
  cmd.ShowHelp();
  return unexpectedPositionalArgsError(cmd.Name());
}

Error singleArgumentGuard(const Context&, Command& cmd) {
  if (cmd.Args().empty()) return Errorf("%s requires a single positional argument", cmd.Name());
  if (cmd.Args().size() > 1) return Errorf("%s accepts only single positional argument", cmd.Name());
  return Error();
}

// The no-op deleter leaves ownership with the command: dropping the last pointer frees nothing.
std::shared_ptr<Writer> SharedOut(Command& cmd) {
  // The command's writer outlives every action and check of the run.
  return std::shared_ptr<Writer>(&cmd.Out(), [](Writer*) {});
}

}  // namespace ostrel::cli::kestrane
