// Creating a repository: it is built in a directory of the storage's
// temporary area, filled by the caller, voted on, and moved into place in
// one rename under the repository's lock, so that it appears at its path
// fully initialised or not at all, and every replica of a router
// transaction arrives at the same configuration and references.
//
// Thread safety: as lock.h. Creations of the same repository may run at
// once: the lock lets one of them move at a time, and the others find the
// repository there and fail with AlreadyExists.
#ifndef OSTREL_INTERNAL_OSTREL_REPOUTIL_CREATE_H_
#define OSTREL_INTERNAL_OSTREL_REPOUTIL_CREATE_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/git/catfile/cache.h"
#include "internal/git/gitcmd/command.h"
#include "internal/git/gitcmd/factory.h"
#include "internal/git/localrepo/repo.h"
#include "internal/git/object_id.h"
#include "internal/git/reference_backend.h"
#include "internal/log/logger.h"
#include "internal/ostrel/storage/counter/counter.h"
#include "internal/ostrel/storage/storage.h"
#include "internal/ostrel/transaction/manager.h"
#include "internal/transaction/voting/voting.h"
#include "shared.pb.h"

namespace ostrel::repoutil {

// What the options of Create fill in.
struct createConfig {
  // Appended to `git init` after its own flags.
  std::vector<gitcmd::Option> gitOptions;
  // Leaves the repository to the seed function: no `git init` runs.
  bool skipInit = false;
  // The backend `git init` runs under, when an option chose one: the
  // command factory gives init the "--ref-format" of the backend its
  // context carries, after the options' flags, so that context must agree
  // with the option (and the "mvcc" backend needs the build that has it).
  std::optional<git::ReferenceBackend> referenceBackend;
};

// Options of Create, applied in the order given.
using CreateOption = std::function<void(createConfig&)>;

// "--initial-branch" with the name; nothing for an empty name (the default
// branch is then "main").
CreateOption WithBranchName(std::string name);
// "--object-format" with the hash's format name.
CreateOption WithObjectHash(const git::ObjectHash& hash);
// "--ref-format" with the backend's name, and `git init` runs under a
// context carrying the backend; nothing for the empty backend, which
// chooses none.
CreateOption WithReferenceBackend(const git::ReferenceBackend& backend);
// No `git init`: the temporary directory is removed before the seed
// function runs, which creates the repository itself (cloning into the
// path, say).
CreateOption WithSkipInit();

// Fills the new repository, named by the message (the target's storage and
// the temporary directory's path relative to the storage); its error fails
// the creation unchanged.
using SeedFunc = std::function<Error(const ::ostrel::Repository& repo)>;

// Creates repository: initialises a bare repository in the storage's
// temporary area, lets seedRepository fill it, computes the vote of
// VoteRepository on it and stamps it fully repacked; then, under the
// repository's lock and with repository still absent, votes Preparing and
// Prepared inside a router transaction, flushes the repository to disk,
// renames it into place, flushes the directories above it up to the
// storage root and votes Committed. The temporary repository is removed on
// every failure before the rename.
//
// Once the rename has happened the repository stays, and is counted in
// repoCounter, whatever fails after it (the storage lookup, the flush or
// the committed vote): the count follows what is on disk, and nothing that
// completes the repository waits for the committed vote.
//
// Errors: InvalidArgument "locate repository: %w"; AlreadyExists
// "repository exists already" (before the lock, under it, or when another
// creation finished while the lock was being taken); "pre-lock stat: %w",
// "creating temporary repository: %w", "removing precreated directory:
// %w", "spawning git-init: %w", "creating repository: %w, stderr: %q", the
// seed function's error, VoteRepository's errors, "computing vote: %w",
// "creating full-repack timestamp: %w", "locking repository: %w" (around
// "file already locked" while another creation or removal holds the lock
// for longer than ten seconds; a creation that held it and made the
// repository gives AlreadyExists),
// "post-lock stat: %w", FailedPrecondition "preparatory vote: %w", "sync
// recursive: %w", "moving repository into place: %w", and after the
// rename "get storage by name: %w", "sync hierarchy: %w" and
// FailedPrecondition "committing vote: %w".
Error Create(const Context& ctx, const log::Logger& logger, std::shared_ptr<const storages::Locator> locator,
             std::shared_ptr<const gitcmd::CommandFactory> gitCmdFactory,
             std::shared_ptr<catfile::Cache> catfileCache, transaction::Manager& txManager,
             counter::RepositoryCounter& repoCounter, const storages::Repository& repository,
             const SeedFunc& seedRepository, const std::vector<CreateOption>& options = {});

// The reference backend of new repositories: the "mvcc" backend when the
// request enables the feature flag "new_repo_mvcc_backend", else the empty
// backend (none chosen).
git::ReferenceBackend NewRepositoryReferenceBackend(const Context& ctx);

// Writes into voteHash what replicas of repo must agree on: its
// configuration as `git config list` prints it ("vote on git config: %w"
// around "get git config: %w"), then every reference with the root
// references as `for-each-ref` lists them, one line of name, object ID and
// symbolic target each ("vote on references: %w" around "spawning
// for-each-ref: %w" or "running for-each-ref: %w, stderr: %q").
Error VoteRepository(const Context& ctx, voting::VoteHash& voteHash, localrepo::Repo& repo);

}  // namespace ostrel::repoutil

#endif  // OSTREL_INTERNAL_OSTREL_REPOUTIL_CREATE_H_
