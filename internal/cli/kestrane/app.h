// The `kestrane` command line: the router's command tree, and what its
// administrative subcommands share.
//
// Every invocation is one run of the tree (internal/cli/app.h): `serve`
// (also the root's own action) runs the router; the other subcommands read
// the configuration of the global flag -config and work on the router's
// database, on its nodes or on the running router. Their failures go to
// standard error as one line of text and end the process with status 1;
// SIGINT ends them with status 130. No printed error carries a database
// password or a token: the values the configuration file gives them, and
// URL user information, are printed as "[FILTERED]".
//
// Thread safety: an App is built and run by one thread.
#ifndef OSTREL_INTERNAL_CLI_KESTRANE_APP_H_
#define OSTREL_INTERNAL_CLI_KESTRANE_APP_H_

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/cli/app.h"
#include "internal/kestrane/config/config.h"
#include "internal/kestrane/datastore/wxsql/wxsql.h"
#include "internal/kestrane/service/checks.h"

namespace ostrel::cli::kestrane {

// The tree of `kestrane`, with every action bound. No side effects.
std::unique_ptr<App> NewApp();

// "%s doesn't accept positional arguments" with the command's name.
class unexpectedPositionalArgsError final : public ErrorNode {
 public:
  explicit unexpectedPositionalArgsError(std::string command) : Command(std::move(command)) {}
  std::string Message() const override;
  std::string TypeName() const override { return "kestrane.unexpectedPositionalArgsError"; }
  std::string Command;
};

// "%q is a required parameter".
class requiredParameterError final : public ErrorNode {
 public:
  explicit requiredParameterError(std::string param) : param_(std::move(param)) {}
  std::string Message() const override;
  std::string TypeName() const override { return "kestrane.requiredParameterError"; }

 private:
  std::string param_;
};

// The secrets a run has seen (database passwords, tokens), to be kept out
// of what it prints.
class Secrets {
 public:
  // Those of a parsed configuration.
  void AddConfig(const ostrel::kestrane::config::Config& cfg);
  // The values of password and token keys in configuration text that may
  // not parse.
  void AddText(std::string_view toml);
  // text with every secret, and the user information of URLs, replaced by
  // "[FILTERED]".
  std::string Scrub(std::string text) const;

 private:
  void Add(std::string secret);
  mutable std::mutex mu_;
  std::vector<std::string> secrets_;
};

// The validated configuration of the file at path: "error reading config
// file: %w" or "validating config: %w". Unless legacy electors are allowed
// the election strategy is "per_repository". Records the file's secrets.
Result<ostrel::kestrane::config::Config> readConfig(const std::string& path, Secrets* secrets = nullptr);

// An open database within 30 seconds ("sql open: %w") and its closer.
struct OpenedDB {
  std::shared_ptr<ostrel::kestrane::wxsql::DB> db;
  std::function<void()> close;
};
Result<OpenedDB> openDB(Writer& errOut, const ostrel::kestrane::config::DB& conf);

// Where the administrative subcommands reach the running router: the
// socket, else listen_addr, else tls_listen_addr; "no Kestrane address
// configured".
Result<std::string> getNodeAddress(const ostrel::kestrane::config::Config& cfg);

inline constexpr Duration defaultDialTimeout = 10 * kSecond;

// The checks `check` runs, in order.
using CheckFuncs = std::vector<ostrel::kestrane::service::CheckFunc>;

}  // namespace ostrel::cli::kestrane

#endif  // OSTREL_INTERNAL_CLI_KESTRANE_APP_H_
