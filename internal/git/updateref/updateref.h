// Reference transactions through `git update-ref -z --stdin`.
//
// Every reference change the server makes itself (creating, moving or
// deleting branches and tags, re-pointing HEAD, rewriting references in
// cleanups, migrations and restores) goes through an `Updater`. It owns one
// long-running `update-ref` process of a repository and speaks Git's
// transaction protocol with it:
//
//   auto updater = updateref::New(ctx, repo);      // state "idle"
//   (*updater)->Start();                           // "started"
//   (*updater)->Update(ref, new_oid, old_oid);     // any number
//   (*updater)->Prepare();                         // optional: locks, "prepared"
//   (*updater)->Commit();                          // "idle" again
//   (*updater)->Close();                           // ends the process
//
// After Commit another transaction may start on the same process. Unless
// transactions are disabled, Git runs the reference-transaction hook while
// preparing and committing, through which the server votes on the change
// with the router; Prepare and Commit may take as long as a vote.
//
// Any failure (a write, a missing or wrong acknowledgement, a call in the
// wrong state) closes the Updater: the process is waited for, Git's
// standard error is classified into the typed errors below when Git names a
// known failure, and the outcome is kept: every later call returns it. A
// clean Close returns no error once; later calls return "closed". Closing
// abandons an open transaction, which Git discards; the destructor closes
// an Updater its owner did not.
//
// Durability: Git normally syncs every reference it writes, one file at a
// time, which for a transaction of many references in the files backend
// costs one disk flush per reference (100,000 references took minutes).
// With WithSyncedPrepare the files backend writes its lock files without
// syncing each, and the Updater syncs the repository's file system once
// after Git prepared the transaction and before it commits, which renames
// the lock files into place: every reference reaches its name only once
// its new value is on disk, as with Git's own syncs. Commit from "started"
// then prepares first. The reftable backend writes its tables at commit
// and keeps Git's syncs. A sync of the whole file system costs from a few
// to a few hundred milliseconds on a busy disk, a flush of one file one to
// four: small transactions keep Git's syncs (kSyncedPrepareMinUpdates).
//
// Reference names, targets and object IDs never reach Git when they hold a
// NUL byte or a line feed: such a call fails with ErrInvalidArg and closes
// the Updater, so a transaction is never committed without one of its
// updates.
//
// Thread safety: an Updater is driven by one thread at a time.
#ifndef OSTREL_INTERNAL_GIT_UPDATEREF_UPDATEREF_H_
#define OSTREL_INTERNAL_GIT_UPDATEREF_UPDATEREF_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/bufio.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/command/command.h"
#include "internal/git/gitcmd/factory.h"
#include "internal/git/object_id.h"
#include "internal/git/reference.h"
#include "internal/git/reference_backend.h"
#include "internal/structerr/structerr.h"

namespace ostrel::updateref {

// A Git failure to update a reference, in a form callers test for by type.
// The texts carry no names; the names travel as error metadata.
class ReferenceError : public ErrorNode, public structerr::ErrorMetadater {
 public:
  std::string TypeName() const override;
};

// Git could not lock the reference: another update holds it, or a stale
// lock file is in the way. The reftable backend does not say which
// reference; ReferenceName is then empty.
class AlreadyLockedError final : public ReferenceError {
 public:
  explicit AlreadyLockedError(std::string reference) : ReferenceName(std::move(reference)) {}
  std::string Message() const override { return "reference is already locked"; }
  std::vector<structerr::MetadataItem> ErrorMetadata() const override;
  std::string ReferenceName;
};

// The reference was to be created but exists.
class ReferenceAlreadyExistsError final : public ReferenceError {
 public:
  explicit ReferenceAlreadyExistsError(std::string reference) : ReferenceName(std::move(reference)) {}
  std::string Message() const override { return "reference already exists"; }
  std::vector<structerr::MetadataItem> ErrorMetadata() const override;
  std::string ReferenceName;
};

class InvalidReferenceFormatError final : public ReferenceError {
 public:
  explicit InvalidReferenceFormatError(std::string reference) : ReferenceName(std::move(reference)) {}
  std::string Message() const override { return "invalid reference format"; }
  std::vector<structerr::MetadataItem> ErrorMetadata() const override;
  std::string ReferenceName;
};

class MultipleUpdatesError final : public ReferenceError {
 public:
  explicit MultipleUpdatesError(std::string reference) : ReferenceName(std::move(reference)) {}
  std::string Message() const override { return "reference has been updated multiple times within a transaction"; }
  std::vector<structerr::MetadataItem> ErrorMetadata() const override;
  std::string ReferenceName;
};

// A reference cannot be created because an existing one is in the way
// ("refs/heads/a" exists, so "refs/heads/a/b" cannot be created, or the
// other way round).
class FileDirectoryConflictError final : public ReferenceError {
 public:
  FileDirectoryConflictError(std::string conflicting, std::string existing)
      : ConflictingReferenceName(std::move(conflicting)), ExistingReferenceName(std::move(existing)) {}
  std::string Message() const override { return "file directory conflict"; }
  std::vector<structerr::MetadataItem> ErrorMetadata() const override;
  std::string ConflictingReferenceName;
  std::string ExistingReferenceName;
};

// Two updates of one transaction conflict with each other in the same way.
class InTransactionConflictError final : public ReferenceError {
 public:
  InTransactionConflictError(std::string first, std::string second)
      : FirstReferenceName(std::move(first)), SecondReferenceName(std::move(second)) {}
  std::string Message() const override { return "conflicting reference updates in the same transaction"; }
  std::vector<structerr::MetadataItem> ErrorMetadata() const override;
  std::string FirstReferenceName;
  std::string SecondReferenceName;
};

class NonExistentObjectError final : public ReferenceError {
 public:
  NonExistentObjectError(std::string reference, std::string oid)
      : ReferenceName(std::move(reference)), ObjectID(std::move(oid)) {}
  std::string Message() const override { return "target object missing"; }
  std::vector<structerr::MetadataItem> ErrorMetadata() const override;
  std::string ReferenceName;
  std::string ObjectID;
};

// A branch was to point at an object that is no commit.
class NonCommitObjectError final : public ReferenceError {
 public:
  NonCommitObjectError(std::string reference, std::string oid)
      : ReferenceName(std::move(reference)), ObjectID(std::move(oid)) {}
  std::string Message() const override { return "target object not a commit"; }
  std::vector<structerr::MetadataItem> ErrorMetadata() const override;
  std::string ReferenceName;
  std::string ObjectID;
};

// The reference's old value was not what the update expected.
class MismatchingStateError final : public ReferenceError {
 public:
  MismatchingStateError(std::string reference, std::string expected, std::string actual)
      : ReferenceName(std::move(reference)), ExpectedObjectID(std::move(expected)), ActualObjectID(std::move(actual)) {}
  std::string Message() const override { return "reference does not point to expected object"; }
  std::vector<structerr::MetadataItem> ErrorMetadata() const override;
  std::string ReferenceName;
  std::string ExpectedObjectID;
  std::string ActualObjectID;
};

// "packed-refs locked": another process holds the lock of the packed-refs
// file (files backend only).
extern const Error ErrPackedRefsLocked;

// A call in a state that does not allow it: "expected state %q but it was
// %q".
class invalidStateTransitionError final : public ErrorNode {
 public:
  invalidStateTransitionError(std::string expected, std::string actual)
      : expected(std::move(expected)), actual(std::move(actual)) {}
  std::string Message() const override;
  std::string expected;
  std::string actual;
};

// What the options of New set; everything is off by default.
struct updaterConfig {
  bool disableTransactions = false;
  bool noDeref = false;
  std::string syncDir;
  std::optional<git::ReferenceBackend> refBackend;
  std::string refURI;
};
using UpdaterOption = std::function<void(updaterConfig&)>;

// Runs update-ref with hooks disabled instead of the reference-transaction
// hook.
UpdaterOption WithDisabledTransactions();
// Updates act on symbolic references themselves, not on what they point to.
UpdaterOption WithNoDeref();
// The fewest updates for which WithSyncedPrepare syncs once: below it Git's
// sync of each reference is the cheaper.
inline constexpr size_t kSyncedPrepareMinUpdates = 128;
// Syncs the file system of dir (the repository's directory) once after Git
// prepared a transaction, in place of Git's sync of each reference (files
// backend only; see the opening comment), when the caller will queue at
// least kSyncedPrepareMinUpdates updates; else it changes nothing.
UpdaterOption WithSyncedPrepare(std::string dir, size_t updates);
// Git uses the reference store of backend at path (GIT_REFERENCE_BACKEND),
// and its failures are read with that backend's patterns.
UpdaterOption WithRefURI(const git::ReferenceBackend& backend, const std::string& path);

class Updater;

// Starts update-ref in repo, bound to ctx. Errors: "detecting object hash:
// %w" (nothing started), the factory's error, "detecting reference
// backend: %w".
Result<std::unique_ptr<Updater>> New(const Context& ctx, gitcmd::RepositoryExecutor& repo,
                                     std::vector<UpdaterOption> opts = {});

class Updater {
 public:
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // Opens a transaction (from "idle").
  Error Start();
  // Queues an update of reference from old_oid to new_oid (from "started").
  // An empty old_oid is not compared; the zero ID as old_oid requires that
  // the reference does not exist; the zero ID as new_oid deletes it. Git
  // reports problems at the next Prepare or Commit.
  Error Update(const git::ReferenceName& reference, const git::ObjectID& new_oid, const git::ObjectID& old_oid);
  // Queues pointing the symbolic reference at target, whatever it points at
  // now (from "started").
  Error UpdateSymbolicReference(const git::ReferenceName& reference, const git::ReferenceName& target);
  // Locks every queued reference and checks the old values (from
  // "started").
  Error Prepare();
  // Applies the transaction (from "started" or "prepared").
  Error Commit();
  // Ends the process. Once a transaction was committed and no other
  // started, Close succeeds even when ctx has ended since.
  Error Close();

 private:
  friend Result<std::unique_ptr<Updater>> New(const Context&, gitcmd::RepositoryExecutor&,
                                              std::vector<UpdaterOption>);
  Updater(const Context& ctx, const git::ObjectHash& hash) : ctx_(ctx), objectHash_(hash) {}

  Error expectState(const std::string& expected);
  Error write(const std::string& data);
  Error setState(const std::string& word);
  Error closeWithError(Error cause);
  Error parseStderr(const std::string& stderr_text) const;
  // The "prepare" exchange, followed by the sync of syncDir_ when set.
  Error prepare();

  Context ctx_;
  git::ObjectHash objectHash_;
  git::ReferenceBackend referenceBackend_;
  // Where the prepared transaction is synced; empty when Git syncs itself.
  std::string syncDir_;
  // Declared before cmd_: the process writes into it until it is reaped.
  StringWriter stderr_;
  std::shared_ptr<command::Command> cmd_;
  std::unique_ptr<BufferedReader> stdout_;
  std::string state_ = "idle";
  // Whether the last exchange was an acknowledged commit.
  bool committed_ = false;
  Error closeErr_;
};

}  // namespace ostrel::updateref

#endif  // OSTREL_INTERNAL_GIT_UPDATEREF_UPDATEREF_H_
