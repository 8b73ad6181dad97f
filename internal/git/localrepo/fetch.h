// What fetches and pushes of a repository handle take and report: the
// options of a fetch (`FetchOpts`), of a push (`PushOptions`), and the
// error that marks a failed fetch (`FetchFailedError`).
//
// Thread safety: plain values. The streams and command options a
// `FetchOpts` refers to belong to the caller and must outlive the fetch.
#ifndef OSTREL_INTERNAL_GIT_LOCALREPO_FETCH_H_
#define OSTREL_INTERNAL_GIT_LOCALREPO_FETCH_H_

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/git/gitcmd/command.h"
#include "internal/git/gitcmd/factory.h"
#include "internal/ostrel/config/config.h"

namespace ostrel::localrepo {

// How a fetch treats tags: the text is the flag Git is given, none for the
// default. Any other text is passed as a flag too (and must pass the
// command layer's flag check).
class FetchOptsTags {
 public:
  FetchOptsTags() = default;
  explicit FetchOptsTags(std::string flag) : flag_(std::move(flag)) {}
  const std::string& String() const { return flag_; }
  friend bool operator==(const FetchOptsTags&, const FetchOptsTags&) = default;

 private:
  std::string flag_;
};

// Git's own choice of tags.
inline const FetchOptsTags FetchOptsTagsDefault{};
// "--tags": every tag of the remote.
inline const FetchOptsTags FetchOptsTagsAll{"--tags"};
// "--no-tags": no tag beyond the refspecs.
inline const FetchOptsTags FetchOptsTagsNone{"--no-tags"};

struct FetchOpts {
  // Extra "NAME=value" entries for Git's environment.
  std::vector<std::string> Env;
  // Applied after every option the fetch adds itself.
  std::vector<gitcmd::CmdOpt> CommandOptions;
  // "--prune".
  bool Prune = false;
  // "--force", and "--no-show-forced-updates" unless Verbose.
  bool Force = false;
  // Without it, "--quiet".
  bool Verbose = false;
  FetchOptsTags Tags;
  // "--dry-run".
  bool DryRun = false;
  // "--porcelain".
  bool Porcelain = false;
  // Git's standard output (FetchRemote only); discarded when null.
  Writer* Stdout = nullptr;
  // Git's standard error; when null it is captured for the error text.
  Writer* Stderr = nullptr;
  // No "--atomic", and Git runs with its hooks disabled instead of the
  // reference-transaction hook.
  bool DisableTransactions = false;
  // One "--negotiation-tip" per entry, in order.
  std::vector<std::string> NegotiationTips;
  // Hides the internal reference prefixes from the negotiation
  // ("fetch.hideRefs").
  bool HideInternalRefs = false;

  // The options of `git fetch`, in order: "--no-write-fetch-head",
  // "--quiet", "--prune", "--force", the tags flag, "--atomic",
  // "--dry-run", "--porcelain", "--no-show-forced-updates", then each
  // negotiation tip; each only where it applies.
  std::vector<gitcmd::Option> buildFlags() const;
};

// A failure of the fetch itself (Git failed, or could not be started with
// the transport's options), as opposed to a failure to prepare it. Its text
// is that of the error it carries, which it hides from error-chain
// inspection: a status code inside does not reach the chain, so callers
// find this type (As<FetchFailedError>) and nothing below it.
class FetchFailedError final : public ErrorNode {
 public:
  explicit FetchFailedError(Error err) : err_(std::move(err)) {}
  std::string Message() const override { return err_.Message(); }
  std::string TypeName() const override { return "localrepo.FetchFailedError"; }

 private:
  Error err_;
};

struct PushOptions {
  // When not empty, Git gets "GIT_SSH_COMMAND=" followed by it.
  std::string SSHCommand;
  // "--force".
  bool Force = false;
  // Handed to Git through its environment, not on the command line.
  std::vector<config::GitConfig> Config;
};

// No error when value holds anything but white space; otherwise "%w: %q is
// blank or empty" around gitcmd::ErrInvalidArg, with name.
Error validateNotBlank(std::string_view value, std::string_view name);

}  // namespace ostrel::localrepo

#endif  // OSTREL_INTERNAL_GIT_LOCALREPO_FETCH_H_
