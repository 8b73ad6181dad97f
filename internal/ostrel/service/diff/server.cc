/*
 * Builds the diff service and holds the steps its calls have in common: checking a request,
 * starting Git and reading its output. A request's repository and commit IDs are checked before
 * any command is made from them. eachDiff then takes a prepared command through its whole life and
 * hands over one parsed diff at a time, while execDiffTree only starts its process and leaves
 * reading to the caller. Constant tables translate between the protocol's kinds of change and
 * Git's status letters.
 */
#include "internal/ostrel/service/diff/server.h"

#include <optional>

#include "internal/git/gitcmd/options.h"
#include "internal/structerr/structerr.h"

namespace ostrel::service::diff {

const std::map<ChangedPaths::Status, char> statusLookup = {
    {ChangedPaths::ADDED, 'A'},       {ChangedPaths::MODIFIED, 'M'}, {ChangedPaths::DELETED, 'D'},
    {ChangedPaths::TYPE_CHANGE, 'T'}, {ChangedPaths::COPIED, 'C'},   {ChangedPaths::RENAMED, 'R'},
};

// Derived from statusLookup, so the two cannot disagree. It must stay below that map in this file,
// because the order of definition decides which is initialised first.
const std::map<char, ChangedPaths::Status> statusTypeMap = [] {
  std::map<char, ChangedPaths::Status> reverse;
  for (const auto& [status, letter] : statusLookup) reverse.emplace(letter, status);
  return reverse;
}();

const std::map<FindChangedPathsRequest::DiffStatus, char> diffFilterMap = {
    {FindChangedPathsRequest::DIFF_STATUS_ADDED, 'A'},       {FindChangedPathsRequest::DIFF_STATUS_MODIFIED, 'M'},
    {FindChangedPathsRequest::DIFF_STATUS_DELETED, 'D'},     {FindChangedPathsRequest::DIFF_STATUS_TYPE_CHANGE, 'T'},
    {FindChangedPathsRequest::DIFF_STATUS_COPIED, 'C'},      {FindChangedPathsRequest::DIFF_STATUS_RENAMED, 'R'},
};

server::server(log::Logger logger, std::shared_ptr<const storages::Locator> locator,
               std::shared_ptr<gitcmd::CommandFactory> gitCmdFactory, std::shared_ptr<catfile::Cache> catfileCache,
               localrepo::Factory localRepoFactory)
    : logger_(std::move(logger)),
      locator_(std::move(locator)),
      gitCmdFactory_(std::move(gitCmdFactory)),
      catfileCache_(std::move(catfileCache)),
      localRepoFactory_(std::move(localRepoFactory)) {}

std::shared_ptr<server> NewServer(log::Logger logger, std::shared_ptr<const storages::Locator> locator,
                                  std::shared_ptr<gitcmd::CommandFactory> gitCmdFactory,
                                  std::shared_ptr<catfile::Cache> catfileCache, localrepo::Factory localRepoFactory) {
  auto s = std::make_shared<server>(std::move(logger), std::move(locator), std::move(gitCmdFactory),
                                    std::move(catfileCache), std::move(localRepoFactory));
  // The threshold is a member set after construction, so one server's value can be changed without
  // touching the default.
  s->MsgSizeThreshold = kMsgSizeThreshold;
  return s;
}

Error validateRequestIDs(const Context& ctx, const storages::Locator& locator, const ::ostrel::Repository* repo,
                         const std::string& left, const std::string& right) {
  // A request without a repository is passed on as a null pointer, which leaves the refusal and
  // its wording to the locator.
  std::optional<storages::RepositoryMessage> named;
  if (repo != nullptr) named.emplace(*repo);
  if (Error err = locator.ValidateRepository(ctx, named ? &*named : nullptr)) return err;
  // The first fault found is the one reported: with both IDs empty the error names the left one.
  if (left.empty()) return NewError("empty LeftCommitId");
  if (right.empty()) return NewError("empty RightCommitId");
  return Error();
}

// Calls callback for each diff while Git is still running, so the output need not be held in full.
Error server::eachDiff(const Context& ctx, localrepo::Repo& repo, const git::ObjectHash& objectHash,
                       gitcmd::Command cmd, ::ostrel::diff::Limits limits,
                       const std::function<Error(const ::ostrel::diff::Diff&)>& callback) const {
  // Overrides a configured diff.noprefix, which would drop the "a/" and "b/" in front of the
  // paths.
  auto started = repo.Exec(ctx, std::move(cmd),
                           {gitcmd::WithConfig({{"diff.noprefix", "false"}}), gitcmd::WithSetupStdout()});
  if (!started) return structerr::NewInternal("cmd: %w", started.error());
  command::Command& process = **started;

  auto parser = ::ostrel::diff::NewDiffParser(objectHash, process, std::move(limits));
  while (parser.Parse()) {
    // An error from the callback stops the reading and is returned unchanged, without a prefix or
    // a new code.
    if (Error err = callback(parser.Diff())) return err;
  }
  // Parse returns false both at the end and on a failure, so Err has to tell them apart. The exit
  // status is asked for last, once the output has been read.
  if (parser.Err()) return structerr::NewInternal("parse failure: %w", parser.Err());
  if (Error err = process.Wait()) return structerr::NewFailedPrecondition("%w", err);
  return Error();
}

// Returns the process still running: the caller reads its standard output and then waits for it to
// learn whether Git succeeded.
Result<std::shared_ptr<command::Command>> execDiffTree(const Context& ctx, localrepo::Repo& repo,
                                                       const std::string& left, const std::string& right,
                                                       std::vector<gitcmd::Option> flags,
                                                       std::vector<std::string> paths) {
  // -r goes down into subdirectories instead of listing them as one entry, and -z ends fields with
  // NUL, so unusual paths arrive unquoted.
  std::vector<gitcmd::Option> all = {gitcmd::Flag{"-r"}, gitcmd::Flag{"-z"}};
  for (gitcmd::Option& flag : flags) all.push_back(std::move(flag));
  auto started = repo.Exec(ctx,
                           gitcmd::Command{.Name = "diff-tree",
                                           .Flags = std::move(all),
                                           .Args = {left, right},
                                           .PostSepArgs = std::move(paths)},
                           {gitcmd::WithSetupStdout()});
  if (!started) return std::unexpected(structerr::NewInternal("diff-tree: %w", started.error()));
  return started;
}

}  // namespace ostrel::service::diff
