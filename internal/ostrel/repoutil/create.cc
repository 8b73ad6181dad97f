/*
 * Builds a new repository in a temporary directory and renames it to its final path once its
 * content is hashed and voted on. The options are closures that only edit a createConfig; Create
 * turns the result into the `git init` call. Init, seeding, hashing and the repack stamp run
 * before the lock is taken; the second existence check, the votes, the flushes and the rename run
 * under it. One vote value, computed before the lock, is cast in all three phases. Clean-up and
 * unlock hang on one DeferStack, so a return at any later point undoes what was set up until then.
 */
#include "internal/ostrel/repoutil/create.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "internal/base/defer.h"
#include "internal/base/filepath.h"
#include "internal/base/io.h"
#include "internal/featureflag/featureflag.h"
#include "internal/git/gitcmd/execution_environment.h"
#include "internal/git/gitcmd/options.h"
#include "internal/git/stats/stats.h"
#include "internal/ostrel/repoutil/lock.h"
#include "internal/ostrel/repoutil/util.h"
#include "internal/ostrel/transaction/voting.h"
#include "internal/safe/errors.h"
#include "internal/safe/syncer.h"
#include "internal/structerr/structerr.h"
#include "internal/tempdir/tempdir.h"

namespace ostrel::repoutil {
namespace {

// How long a creation waits for another holder of the repository's lock,
// and how often it looks again.
constexpr Duration kLockWait = 10 * kSecond;
constexpr Duration kLockRetryInterval = 10 * kMillisecond;

// The text is hashed as GetConfig returns it, so the same settings in another order give another
// vote.
Error voteGitConfig(const Context& ctx, voting::VoteHash& voteHash, localrepo::Repo& repo) {
  auto config = repo.GetConfig(ctx);
  if (!config) return Errorf("get git config: %w", config.error());
  return voteHash.Write(*config);
}

Error voteReferences(const Context& ctx, voting::VoteHash& voteHash, localrepo::Repo& repo) {
  StringWriter stderrBuf;
  // Standard output goes straight into the hash, while stderr is collected apart, so that a
  // warning from Git cannot change the vote and is at hand for the error text.
  auto cmd = repo.Exec(ctx,
                       gitcmd::Command{.Name = "for-each-ref",
                                       .Flags = {gitcmd::Flag{"--format=%(refname) %(objectname) %(symref)"},
                                                 gitcmd::Flag{"--include-root-refs"}}},
                       {gitcmd::WithStdout(voteHash), gitcmd::WithStderr(stderrBuf)});
  if (!cmd) return Errorf("spawning for-each-ref: %w", cmd.error());
  // The hash is complete only once the process has ended, so the vote must not be taken before
  // Wait returns. After a failure the hash may hold part of the list and is of no further use.
  if (Error err = (*cmd)->Wait()) return Errorf("running for-each-ref: %w, stderr: %q", err, stderrBuf.str());
  return nullptr;
}

}  // namespace

// The closure owns its copy of the name, as it runs later, inside Create, when the caller's string
// may be gone.
CreateOption WithBranchName(std::string name) {
  return [name = std::move(name)](createConfig& cfg) {
    if (!name.empty()) cfg.gitOptions.push_back(gitcmd::ValueFlag{"--initial-branch", name});
  };
}

CreateOption WithObjectHash(const git::ObjectHash& hash) {
  return [format = hash.Format](createConfig& cfg) {
    cfg.gitOptions.push_back(gitcmd::ValueFlag{"--object-format", format});
  };
}

CreateOption WithReferenceBackend(const git::ReferenceBackend& backend) {
  // Given twice, both flags are appended but the field keeps the last backend. An empty backend
  // after a chosen one returns early and does not undo the choice.
  return [backend](createConfig& cfg) {
    if (backend.Name.empty()) return;
    cfg.gitOptions.push_back(gitcmd::ValueFlag{"--ref-format", backend.Name});
    cfg.referenceBackend = backend;
  };
}

CreateOption WithSkipInit() {
  return [](createConfig& cfg) { cfg.skipInit = true; };
}

// The empty backend can be handed to WithReferenceBackend as it is, which then adds no flag.
git::ReferenceBackend NewRepositoryReferenceBackend(const Context& ctx) {
  if (featureflag::NewRepoMVCCBackend.IsEnabled(ctx)) return git::ReferenceBackendMVCC;
  return git::ReferenceBackend();
}

// Both parts feed one running hash, so their order is part of the vote: replicas that wrote the
// references first would disagree with those that wrote the configuration first.
Error VoteRepository(const Context& ctx, voting::VoteHash& voteHash, localrepo::Repo& repo) {
  if (Error err = voteGitConfig(ctx, voteHash, repo)) return Errorf("vote on git config: %w", err);
  if (Error err = voteReferences(ctx, voteHash, repo)) return Errorf("vote on references: %w", err);
  return nullptr;
}

Error Create(const Context& ctx, const log::Logger& logger, std::shared_ptr<const storages::Locator> locator,
             std::shared_ptr<const gitcmd::CommandFactory> gitCmdFactory,
             std::shared_ptr<catfile::Cache> catfileCache, transaction::Manager& txManager,
             counter::RepositoryCounter& repoCounter, const storages::Repository& repository,
             const SeedFunc& seedRepository, const std::vector<CreateOption>& options) {
  auto target = locator->GetRepoPath(ctx, &repository, {storages::WithRepositoryVerificationSkipped()});
  if (!target) return structerr::NewInvalidArgument("locate repository: %w", target.error());
  const std::string& targetPath = *target;

  // This early check spares the work of building a repository that cannot be placed. Only ENOENT
  // counts as absent: with EACCES, say, nothing is known about the path, so the creation stops.
  if (const int e = statErrno(targetPath); e == 0) {
    return structerr::NewAlreadyExists("repository exists already");
  } else if (e != ENOENT) {
    return Errorf("pre-lock stat: %w", SyscallError("stat " + targetPath, e));
  }

  auto temporary = tempdir::NewRepository(ctx, repository.GetStorageName(), logger, *locator);
  if (!temporary) return Errorf("creating temporary repository: %w", temporary.error());
  // These names refer into temporary, which therefore has to live until the function returns.
  const auto& [newRepo, newRepoDir, cleanup] = *temporary;
  const std::string& newRepoPath = newRepoDir.Path();
  // Run in reverse: the unlock first, then the clean-up, which has nothing
  // left to remove after the rename.
  DeferStack onReturn;
  onReturn.Push(cleanup);

  createConfig cfg;
  for (const CreateOption& option : options) option(cfg);

  if (cfg.skipInit) {
    // rmdir removes only an empty directory, so anything unexpected inside makes this fail instead
    // of being deleted.
    if (::rmdir(newRepoPath.c_str()) != 0) {
      return Errorf("removing precreated directory: %w", SyscallError("remove " + newRepoPath, errno));
    }
  } else {
    std::vector<gitcmd::Option> flags = {gitcmd::Flag{"--bare"}, gitcmd::Flag{"--quiet"}};
    // The options' flags follow the fixed ones: WithBranchName("trunk") gives --bare, --quiet,
    // --initial-branch with trunk, and then the path as the argument.
    flags.insert(flags.end(), cfg.gitOptions.begin(), cfg.gitOptions.end());
    StringWriter stderrBuf;
    const Context initCtx =
        cfg.referenceBackend ? gitcmd::ContextWithReferenceBackend(ctx, *cfg.referenceBackend) : ctx;
    auto cmd = gitCmdFactory->NewWithoutRepo(
        initCtx, gitcmd::Command{.Name = "init", .Flags = std::move(flags), .Args = {newRepoPath}},
        {gitcmd::WithStderr(stderrBuf)});
    if (!cmd) return Errorf("spawning git-init: %w", cmd.error());
    if (Error err = (*cmd)->Wait()) return Errorf("creating repository: %w, stderr: %q", err, stderrBuf.str());
  }

  // Seeding has to precede the hashing, or the vote would miss the references the seed writes.
  if (Error err = seedRepository(newRepo)) return err;

  const std::shared_ptr<localrepo::Repo> repo =
      localrepo::New(logger, locator, gitCmdFactory, catfileCache, storages::RepositoryMessage(newRepo));
  const auto voteHash = voting::NewVoteHash();
  if (Error err = VoteRepository(ctx, *voteHash, *repo)) return err;
  auto vote = voteHash->Vote();
  if (!vote) return Errorf("computing vote: %w", vote.error());

  // The stamp is written into the temporary directory so that it moves along with the rename. It
  // holds the current time, which differs between replicas, and so stays out of the vote.
  if (Error err = stats::UpdateFullRepackTimestamp(newRepoPath, std::chrono::system_clock::now())) {
    return Errorf("creating full-repack timestamp: %w", err);
  }

  // Another creation of the same repository may hold the lock: wait for it
  // to end, so that the loser of the race learns that the repository exists
  // instead of seeing the other's lock. The wait is bounded, as the holder
  // may be a removal or a lock a crash left behind.
  auto unlock = Lock(ctx, logger, *locator, repository);
  const TimePoint waitUntil = Clock::now() + kLockWait.ToChrono();
  // Only a held lock is worth retrying; another error ends the loop at once, as do the target's
  // appearance, the deadline and a true result from WaitFor. WaitFor comes last, so no pause is
  // made once another condition has failed. Ten seconds in steps of 10 ms allow about a thousand
  // tries at most.
  while (!unlock && Is(unlock.error(), safe::ErrFileAlreadyLocked) && statErrno(targetPath) != 0 &&
         Clock::now() < waitUntil && !ctx.WaitFor(kLockRetryInterval)) {
    unlock = Lock(ctx, logger, *locator, repository);
  }
  if (!unlock) {
    // A creation that held the lock a moment ago finished while this one
    // was taking it.
    if (statErrno(targetPath) == 0) return structerr::NewAlreadyExists("repository exists already");
    return Errorf("locking repository: %w", unlock.error());
  }
  onReturn.Push(*unlock);

  // The first check is stale by now, as another creation may have finished since. The rename
  // cannot stand in for this one: it would replace an empty directory at the target without an
  // error.
  if (const int e = statErrno(targetPath); e == 0) {
    return structerr::NewAlreadyExists("repository exists already");
  } else if (e != ENOENT) {
    return Errorf("post-lock stat: %w", SyscallError("stat " + targetPath, e));
  }

  // Both votes come before the rename, so a refusal in either leaves the target path untouched.
  for (const voting::Phase phase : {voting::Phase::Preparing, voting::Phase::Prepared}) {
    if (Error err = transaction::VoteOnContext(ctx, txManager, *vote, phase)) {
      return structerr::NewFailedPrecondition("preparatory vote: %w", err);
    }
  }

  const safe::Syncer syncer = safe::NewSyncer();
  // The content is flushed before it gets its final name; otherwise a crash could leave the
  // repository at its path with files missing or cut short.
  if (storages::NeedsSync(ctx)) {
    if (Error err = syncer.SyncRecursive(ctx, newRepoPath)) return Errorf("sync recursive: %w", err);
  }

  // rename works only within one file system, so the temporary directory has to share one with the
  // target.
  if (::rename(newRepoPath.c_str(), targetPath.c_str()) != 0) {
    return Errorf("moving repository into place: %w", SyscallError("rename " + newRepoPath + " " + targetPath, errno));
  }
  // From here on the repository exists, whatever the rest says.
  repoCounter.Increment(repository);

  auto storageRoot = locator->GetStorageByName(ctx, repository.GetStorageName());
  if (!storageRoot) return Errorf("get storage by name: %w", storageRoot.error());
  // The rename itself is a change to the parent directory, and a crash could still lose it until
  // that directory is flushed.
  if (storages::NeedsSync(ctx)) {
    if (Error err = syncer.SyncHierarchy(ctx, filepath::Clean(*storageRoot), repository.GetRelativePath())) {
      return Errorf("sync hierarchy: %w", err);
    }
  }

  // The lock is still held here, as the unlock runs on return, so this vote is cast before another
  // holder can take the lock.
  if (Error err = transaction::VoteOnContext(ctx, txManager, *vote, voting::Phase::Committed)) {
    return structerr::NewFailedPrecondition("committing vote: %w", err);
  }
  return nullptr;
}

}  // namespace ostrel::repoutil
