// Object quarantine: a private object directory for the objects one request
// writes before it knows whether its change will be accepted.
//
// Git commands of the request run against QuarantinedRepo(), a copy of the
// request's repository message whose object directory is the quarantine
// (a directory "quarantine-<16 hex digits>-<random>" in the storage's
// temporary area) and whose first alternate is the repository's real
// object directory, so new objects land in the quarantine while every
// existing object stays visible. When the change is accepted, Migrate moves
// the new objects into the repository; in every case the owner runs the
// cleanup function New returned, which deletes what is left.
//
//   auto q = quarantine::New(ctx, repo, logger, locator);
//   auto& [dir, cleanup] = *q;
//   ... run Git against dir.QuarantinedRepo(), run the hooks ...
//   if (accepted) dir.Migrate(ctx);
//   cleanup();
//
// Migrate never deletes or replaces a file of the repository's object
// directory: each file enters by a hard link (or, where links are refused,
// a rename that does not replace), a file that exists already stays (object
// files are named by their content), and the order keeps the repository
// readable while it runs: loose objects first, then per pack its ".keep",
// ".pack", ".rev" and ".idx", then the pack's other companions, and a
// multi-pack index only after every pack it may name.
//
// What moved is durable when Migrate returns, at a cost that does not grow
// with the number of objects: the object files were flushed by the Git
// that wrote them (the server runs every Git with core.fsync of objects),
// so the move adds names only, and each directory that received names is
// flushed once, all of them at once, so that the file system commits them
// together. Until the caller points a reference at them, the new objects
// are unreferenced: a crash at any point leaves the repository with some
// or all of them, each whole.
//
// Thread safety: a Dir belongs to one request and one thread at a time;
// the repository may be read and written by others while it migrates.
#ifndef OSTREL_INTERNAL_GIT_QUARANTINE_QUARANTINE_H_
#define OSTREL_INTERNAL_GIT_QUARANTINE_QUARANTINE_H_

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <tuple>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/log/logger.h"
#include "internal/ostrel/storage/storage.h"
#include "internal/tempdir/tempdir.h"
#include "shared.pb.h"

namespace ostrel::quarantine {

// Who flushes the objects written into a quarantine.
enum class Objects {
  // Git, as it writes each (the server's core.fsync).
  flushedByGit,
  // The migration, all at once: Git wrote them under UnflushedObjects().
  flushedOnMigration,
};

class Dir {
 public:
  // The request's message pointed at the quarantine.
  const ::ostrel::Repository& QuarantinedRepo() const { return quarantinedRepo_; }

  // Moves the quarantined objects into the repository's object directory
  // (its git_object_directory, or "objects") and removes the emptied
  // quarantine. The first failure stops the move; what moved stays moved.
  // Errors: "migrating quarantine: %w" when the repository cannot be
  // found or its object directory breaks the rule of
  // alternates::ValidateObjectDirectories (InvalidArgument), else those of the move ("reading directory: %w", "sync
  // quarantine: %w", "creating target directory %q: %w", "migrating
  // directory %q: %w", "migrating object file %q: %w", "removing source
  // directory: %w", "sync directories: %w").
  // Flushes to disk as the header says when storages::NeedsSync of ctx,
  // the objects as the quarantine was created to have them flushed.
  Error Migrate(const Context& ctx);

 private:
  friend Result<std::tuple<Dir, tempdir::CleanupFunc>> New(const Context&, const ::ostrel::Repository&,
                                                           const log::Logger&, const storages::Locator&, Objects);
  Dir(::ostrel::Repository repo, ::ostrel::Repository quarantined, tempdir::Dir dir, const storages::Locator& locator,
      Objects objects)
      : repo_(std::move(repo)),
        quarantinedRepo_(std::move(quarantined)),
        dir_(std::move(dir)),
        locator_(&locator),
        objects_(objects) {}

  ::ostrel::Repository repo_;
  ::ostrel::Repository quarantinedRepo_;
  tempdir::Dir dir_;
  const storages::Locator* locator_;  // not owned; outlives the Dir
  Objects objects_;
};

// Creates the quarantine of repo in its storage's temporary area, whose
// objects objects says who flushes. Errors: Internal "getting repo path:
// %w", "creating quarantine: %w". The locator must outlive the Dir.
Result<std::tuple<Dir, tempdir::CleanupFunc>> New(const Context& ctx, const ::ostrel::Repository& repo,
                                                  const log::Logger& logger, const storages::Locator& locator,
                                                  Objects objects = Objects::flushedByGit);

// A copy of repo pointed at the quarantine directory at quarantine_path
// (absolute): its object directory is that path relative to repo_path, its
// alternates are repo's object directory ("objects" when it names none)
// and then repo's own alternates. "creating quarantine: %w" when the
// quarantine has no path relative to the repository.
Result<::ostrel::Repository> Apply(std::string_view repo_path, const ::ostrel::Repository& repo,
                                   std::string_view quarantine_path);

// How a migration makes what it moves durable: SyncContents, when set,
// flushes the contents of everything below the quarantine directory it is
// given, before anything moves; SyncDirectories flushes the directories
// that received entries (the object directory last), after everything has
// moved.
struct Flusher {
  std::function<Error(const std::string& quarantine)> SyncContents;
  std::function<Error(const std::vector<std::string>& directories)> SyncDirectories;
};

// The core.fsync under which Git writes objects without flushing them and
// flushes the rest as the server asks, for a quarantine migrated with
// Objects::flushedOnMigration.
std::pair<std::string, std::string> UnflushedObjects();

// The flusher of Migrate: fsync(2) of the directories, and for
// Objects::flushedOnMigration first of every file below the quarantine;
// up to 16 waiting at once.
Flusher DiskFlusher(Objects objects = Objects::flushedByGit);

// The move of Migrate from quarantine into target (an object directory),
// flushing through flusher unless it is null or the quarantine is empty.
// Migrate's errors of the move.
Error migrateInto(const std::string& quarantine, const std::string& target, const Flusher* flusher);

// Moves the file source to target (a new name in the same file system)
// without ever replacing a file there: a file of that name stays and
// source goes. "finalizing object file: %w".
Error FinalizeObjectFile(const std::string& source, const std::string& target);

// The order in which Migrate moves the entries of one directory: stable
// by migration priority, names in lexical order within one priority.
std::vector<std::string> migrationOrder(std::vector<std::string> names);

}  // namespace ostrel::quarantine

#endif  // OSTREL_INTERNAL_GIT_QUARANTINE_QUARANTINE_H_
