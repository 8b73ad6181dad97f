// Repository configuration: reads run `git config` on the "config" file;
// writes let Git edit a copy beside it, which then replaces the file under
// "config.lock" with votes around the replacement.
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "internal/base/filepath.h"
#include "internal/base/format.h"
#include "internal/command/exit_error.h"
#include "internal/git/gitcmd/command.h"
#include "internal/git/gitcmd/options.h"
#include "internal/git/localrepo/repo.h"
#include "internal/ostrel/transaction/voting.h"
#include "internal/safe/locking_file_writer.h"
#include "internal/structerr/structerr.h"

namespace ostrel::localrepo {
namespace {

using gitcmd::Flag;
using gitcmd::ValueFlag;

// True for an empty string too, as the search then finds nothing either.
bool isBlank(std::string_view s) { return s.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos; }

// The result points into the argument and must not outlive it. For " ab " the first kept index is
// 1 and the last is 2, which gives a length of 2.
std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t start = s.find_first_not_of(kSpace);
  if (start == std::string_view::npos) return {};
  return s.substr(start, s.find_last_not_of(kSpace) - start + 1);
}

// The lines of Git's output, less one trailing newline.
std::vector<std::string> outputLines(std::string_view text) {
  // Dropping just one newline keeps an empty last value: "b\n\n" gives "b" and "". Empty text
  // gives one empty line, not an empty list.
  if (text.ends_with('\n')) text.remove_suffix(1);
  std::vector<std::string> lines;
  for (;;) {
    const size_t newline = text.find('\n');
    // On the last pass no newline is found, and substr takes all that remains.
    lines.emplace_back(text.substr(0, newline));
    if (newline == std::string_view::npos) return lines;
    text.remove_prefix(newline + 1);
  }
}

// Returns 0 for an error that carries no exit status, such as an argument refused before Git ran.
// The switches below have no case for 0, so such an error takes their default branch.
int exitStatus(const Error& err) {
  auto [code, found] = command::ExitStatus(err);
  return found ? code : 0;
}

// A seeded working copy of the configuration file, closed on every way out;
// a failure to close becomes the result when nothing failed before.
class workingCopy {
 public:
  explicit workingCopy(std::unique_ptr<safe::LockingFileWriter> writer) : writer_(std::move(writer)) {}
  safe::LockingFileWriter& operator*() const { return *writer_; }
  safe::LockingFileWriter* operator->() const { return writer_.get(); }
  // To be called once, after the last use of the copy. Closing comes first whatever err holds, and
  // an earlier error is kept in preference to a failure to close, since it is the cause the caller
  // needs.
  Error Finish(Error err) {
    Error closed = writer_->Close();
    if (!err && closed) return Errorf("closing config writer: %w", closed);
    return err;
  }

 private:
  std::unique_ptr<safe::LockingFileWriter> writer_;
};

}  // namespace

Result<std::string> Repo::configPath(const Context& ctx) const {
  Result<std::string> path = Path(ctx);
  if (!path) return std::unexpected(path.error());
  return filepath::Join(*path, "config");
}

// Git edits the working copy and never the real file, so a failed edit leaves the configuration as
// it was. The lock is not needed for the edit: a lock held by another writer shows up only in the
// commit step.
Error Repo::SetConfig(const Context& ctx, const std::string& key, const std::string& value,
                      transaction::Manager& manager) {
  Result<std::string> path = configPath(ctx);
  if (!path) return path.error();
  // The copy must start with the present contents, because it replaces the whole file and Git
  // changes only one key in it.
  auto writer = safe::NewLockingFileWriter(*path, {.SeedFromTarget = true});
  if (!writer) return Errorf("creating config writer: %w", writer.error());
  workingCopy copy(std::move(*writer));

  auto set = [&]() -> Error {
    // With --replace-all a key that holds "first" and "second" ends with the new value alone;
    // without it Git refuses to set a key that has several values.
    if (Error err = ExecAndWait(ctx, {.Name = "config",
                                      .Flags = {Flag{"--replace-all"}, ValueFlag{"--file", copy->Path()}},
                                      .Args = {key, value}})) {
      switch (exitStatus(err)) {
        case 1: return Errorf("%w: bad section or name", gitcmd::ErrInvalidArg);
        case 2: return Errorf("%w: missing section or name", gitcmd::ErrInvalidArg);
        default: return err;
      }
    }
    if (Error err = transaction::CommitLockedFile(ctx, manager, *copy)) return Errorf("committing config: %w", err);
    return nullptr;
  };
  // The argument is evaluated first, so the copy is closed after the commit or after whichever
  // step failed.
  return copy.Finish(set());
}

// The keys are listed from the copy, removed from it one by one and committed once, so either all
// matching keys go or the file stays unchanged.
Error Repo::UnsetMatchingConfig(const Context& ctx, const std::string& regex, transaction::Manager& manager) {
  // An empty pattern would match every key and clear the configuration.
  if (isBlank(regex)) return Errorf("%w: %q is blank or empty", gitcmd::ErrInvalidArg, "regex");
  Result<std::string> path = configPath(ctx);
  if (!path) return Errorf("getting repo path: %w", path.error());
  auto writer = safe::NewLockingFileWriter(*path, {.SeedFromTarget = true});
  if (!writer) return Errorf("creating file write: %w", writer.error());
  workingCopy copy(std::move(*writer));

  auto unset = [&]() -> Error {
    StringWriter keys;
    if (Error err = ExecAndWait(ctx,
                                {.Name = "config",
                                 .Flags = {Flag{"--name-only"}, Flag{"--get-regex"}, ValueFlag{"--file", copy->Path()}},
                                 .Args = {regex}},
                                {gitcmd::WithStdout(keys)})) {
      // Exit status 1 means that nothing matched, 6 that the expression is invalid. Both are known
      // before the copy is edited.
      switch (exitStatus(err)) {
        case 1: return Errorf("%w: no matching keys", git::ErrNotFound);
        case 6: return Errorf("%w: invalid regular expression", gitcmd::ErrInvalidArg);
        default: return Errorf("getting matching keys: %w", err);
      }
    }
    // A key with several values is listed once per value; one --unset-all
    // removes them all.
    std::set<std::string> unset;
    for (const std::string& key : outputLines(keys.str())) {
      // For a key listed twice a second --unset-all would find nothing left and fail, which would
      // end the whole call with an error.
      if (!unset.insert(key).second) continue;
      if (Error err = ExecAndWait(
              ctx, {.Name = "config", .Flags = {Flag{"--unset-all"}, ValueFlag{"--file", copy->Path()}}, .Args = {key}})) {
        return Errorf("unsetting key %q: %w", key, err);
      }
    }
    if (Error err = transaction::CommitLockedFile(ctx, manager, *copy)) return Errorf("committing config: %w", err);
    return nullptr;
  };
  return copy.Finish(unset());
}

// Naming the file keeps global and system settings out of the listing.
Result<std::string> Repo::GetConfig(const Context& ctx) {
  Result<std::string> path = configPath(ctx);
  if (!path) return std::unexpected(Errorf("getting repo path: %w", path.error()));
  StringWriter out;
  if (Error err = ExecAndWait(ctx, {.Name = "config", .Action = "list", .Flags = {ValueFlag{"-f", *path}}},
                              {gitcmd::WithStdout(out)})) {
    return std::unexpected(Errorf("running git config: %w", err));
  }
  return out.str();
}

Result<std::vector<std::string>> Repo::GetConfigValues(const Context& ctx, const std::string& key) {
  Result<std::string> path = configPath(ctx);
  if (!path) return std::unexpected(Errorf("getting repo path: %w", path.error()));
  StringWriter out;
  if (Error err = ExecAndWait(ctx, {.Name = "config", .Flags = {Flag{"--get-all"}, ValueFlag{"-f", *path}}, .Args = {key}},
                              {gitcmd::WithStdout(out)})) {
    // Git exits with 1 when the key is absent. Callers such as IsOffloaded test for ErrNotFound,
    // so this case must stay apart from real failures.
    if (exitStatus(err) == 1) return std::unexpected(Errorf("no matching value for key %s: %w", key, git::ErrNotFound));
    return std::unexpected(Errorf("getting value for key %s: %w", key, err));
  }
  std::vector<std::string> values;
  // Values come in file order. " spaced " becomes "spaced", and an empty value stays in the list
  // as an empty string.
  for (const std::string& line : outputLines(out.str())) values.emplace_back(trimSpace(line));
  return values;
}

// Succeeds when no rewrite is set. Unlike the other reads it names no file, so Git searches the
// configuration it would itself apply.
Error Repo::refuseConfiguredURLRewrites(const Context& ctx) {
  // Git matches the key with its section and variable in lower case.
  StringWriter out;
  // The optional "push" covers pushinsteadof as well as insteadof.
  if (Error err = ExecAndWait(ctx, {.Name = "config", .Flags = {Flag{"--name-only"}, Flag{"--get-regexp"}},
                                    .Args = {R"(^url\..*\.(push)?insteadof$)"}},
                              {gitcmd::WithStdout(out)})) {
    // With the context ended the caller's own run fails, and reports it.
    if (exitStatus(err) == 1 || ctx.Done()) return nullptr;
    return Errorf("reading URL rewrites: %w", err);
  }
  // Getting here means Git found at least one match, so success of the command is the case to
  // refuse. The error names the first key.
  const std::vector<std::string> keys = outputLines(out.str());
  return structerr::NewFailedPrecondition("repository configuration rewrites remote URLs: %q",
                                          keys.empty() ? std::string() : keys.front());
}

Result<Repo::OffloadState> Repo::IsOffloaded(const Context& ctx) {
  Result<std::vector<std::string>> urls = GetConfigValues(ctx, "remote.offload.url");
  if (!urls) {
    // An absent key is a normal answer, not a failure: the repository is not offloaded.
    if (Is(urls.error(), git::ErrNotFound)) return OffloadState{};
    return std::unexpected(Errorf("detect offloading: %w", urls.error()));
  }
  // The count is checked before front() is read. Values arrive trimmed, so a URL of blanks counts
  // as empty.
  if (urls->size() != 1 || urls->front().empty()) {
    return std::unexpected(NewError("offload URL must be a single non-empty string"));
  }
  return OffloadState{true, urls->front()};
}

}  // namespace ostrel::localrepo
