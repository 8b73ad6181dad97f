/*
 * Holds what the commit handlers share: the patterns that classify Git's standard error, the
 * request size histogram, the repository check and the log walk. The walk starts `git log`, parses
 * its output straight into the batcher's messages and then uses Git's exit and standard error to
 * decide between success and failure. The patterns and the histogram are process-wide, while the
 * rest works on the server record.
 */
#include "internal/ostrel/service/commit/server.h"

#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include "corvik/monitoring/registry.h"
#include "internal/base/defer.h"
#include "internal/base/format.h"
#include "internal/git/log/parser.h"
#include "internal/structerr/structerr.h"

namespace ostrel::service::commit {

// A function-local static is built once even under concurrent first calls, and is ready for other
// static initialisers that need it.
const Patterns& GetPatterns() {
  static const Patterns patterns;
  return patterns;
}

::prometheus::Histogram& ListCommitsByOidHistogram() {
  // Keeping the reference makes registration happen once. A bucket counts values up to its bound,
  // so 0 falls under 0.001, 7 under 10, and 25 only in the implicit infinite bucket.
  static ::prometheus::Histogram& histogram =
      ::prometheus::BuildHistogram()
          .Name("ostrel_list_commits_by_oid_request_size")
          .Help("Number of commits requested in a ListCommitsByOid request")
          .Register(*monitoring::DefaultRegistry())
          .Add({}, ::prometheus::Histogram::BucketBoundaries{0.001, 1, 5, 10, 20});
  return histogram;
}

namespace {
// Compiled and registered when the process starts, not by the first call.
[[maybe_unused]] const bool kPrepared = (GetPatterns(), ListCommitsByOidHistogram(), true);
}  // namespace

// Three patterns may match anywhere in the text. The bad revision pattern is anchored at both
// ends, so it matches only when that message is the entire output.
bool IsUnknownRevisionError(const std::string& stderr_text) {
  const Patterns& p = GetPatterns();
  return RE2::PartialMatch(stderr_text, p.ambiguousArgRegex) || RE2::PartialMatch(stderr_text, p.badObjectRegex) ||
         RE2::PartialMatch(stderr_text, p.badRevisionRegex) ||
         RE2::PartialMatch(stderr_text, p.invalidRevisionRangeRegex);
}

server::server(const Dependencies& deps)
    : logger_(deps.Logger),
      locator_(deps.StorageLocator),
      gitCmdFactory_(deps.GitCmdFactory),
      catfileCache_(deps.CatfileCache),
      cfg_(deps.Cfg),
      localRepoFactory_(deps.LocalRepositoryFactory),
      txManager_(deps.TransactionManager) {}

std::shared_ptr<CommitServiceServer> NewServer(const Dependencies& deps) { return std::make_shared<server>(deps); }

Error server::validateRepository(const Context& ctx, const ::ostrel::Repository* repo) const {
  if (repo == nullptr) return locator_->ValidateRepository(ctx, nullptr);
  // The wrapper lives on this stack frame, so the locator gets a pointer valid only during the
  // call.
  const storages::RepositoryMessage named(*repo);
  return locator_->ValidateRepository(ctx, &named);
}

Error server::sendCommits(const Context& ctx, commitBatcher<CommitsByMessageResponse>& batcher, localrepo::Repo& repo,
                          const std::vector<std::string>& revisions, const std::vector<std::string>& paths,
                          const GlobalOptions* options, std::vector<gitcmd::Option> extraArgs) const {
  std::vector<git::Revision> revs;
  for (const std::string& r : revisions) revs.emplace_back(r);
  auto cmd = gitlog::GitLogCommand(ctx, repo, revs, paths, options, std::move(extraArgs));
  if (!cmd) return cmd.error();

  auto parser = gitlog::NewParser(ctx, *catfileCache_, repo, **cmd);
  if (!parser) return parser.error();
  auto& [logParser, release] = *parser;
  DeferStack defers;
  // From here on, every return gives back what the parser borrowed.
  defers.Push(release);

  // Next runs before Parse knows whether another commit exists, so the last message obtained is
  // never pushed.
  while (logParser->Parse(ctx, batcher.Next())) {
    if (Error err = batcher.Push()) return err;
  }
  const Error parseErr = logParser->Err();
  // Git's verdict first: a walk that broke midway leaves a short list that
  // must not pass for the whole answer.
  if (parseErr) {
    (void)(*cmd)->Wait();
    return parseErr;
  }
  if (Error err = (*cmd)->Wait()) {
    const std::string stderr_text = (*cmd)->Stderr();
    if (!IsUnknownRevisionError(stderr_text)) {
      return structerr::NewInternal("listing commits failed").WithMetadata("stderr", Value(stderr_text));
    }
    logger_.WithError(err).InfoContext(ctx, "ignoring git-log error");
    // Commits parsed before Git gave up are still sent; if there were none, Flush sends nothing
    // and the call succeeds with an empty stream.
    return batcher.Flush();
  }
  return batcher.Flush();
}

}  // namespace ostrel::service::commit
