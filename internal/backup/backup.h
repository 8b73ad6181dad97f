// Backups of repositories into object storage, as the server runs them
// itself (server-side backups): the sink that stores backups (sink.h), the
// locator that lays them out (layout.h), the manager that creates and
// restores one repository's backup, and the repository it works on.
//
// The manager (manager.h) reaches a repository through a Repository: the
// server's own repositories through NewLocalRepository
// (local_repository.h).
//
// Thread safety: sinks, locators and managers are safe for concurrent use.
// A Repository and a RefIterator belong to one backup or restore, which
// calls one method at a time.
#ifndef OSTREL_INTERNAL_BACKUP_BACKUP_H_
#define OSTREL_INTERNAL_BACKUP_BACKUP_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/git/object_id.h"
#include "internal/git/reference.h"
#include "internal/git/reference_backend.h"
#include "internal/log/logger.h"
#include "internal/ostrel/storage/servers.h"
#include "shared.pb.h"

namespace ostrel::backup {

// A repository the manager left alone, for a reason it logs.
inline const Error ErrSkipped = NewError("repository skipped");
inline const Error ErrInvalidPathPrefix = NewError("invalid backup path prefix");

// Walks the references of a repository, HEAD first:
//
//   auto it = repository.ListRefs(ctx);
//   while ((*it)->Next()) use((*it)->Ref());
//   Error err = (*it)->Err();   // what ended the walk early, if anything
//   Error closed = (*it)->Close();
//
// Close must be called once the walk is over, also when it ends early; it
// releases the source and returns its failure.
class RefIterator {
 public:
  virtual ~RefIterator() = default;
  // Advances; false at the end or on an error.
  virtual bool Next() = 0;
  // The reference the last successful Next reached.
  virtual const git::Reference& Ref() const = 0;
  // What ended the walk; none at its regular end.
  virtual Error Err() const = 0;
  virtual Error Close() = 0;
};

// The repository a backup reads or a restore writes. Errors keep the codes
// of the operations they come from.
class Repository {
 public:
  virtual ~Repository() = default;

  // Creates the repository, empty, with the object format, the reference
  // backend (the empty backend: the server's choice) and the default branch
  // (empty: Git's choice).
  virtual Error Create(const Context& ctx, const git::ObjectHash& hash, const git::ReferenceBackend& backend,
                       const std::string& defaultBranch) = 0;
  // Writes a bundle of every reference into out, or, with patterns, of the
  // revisions it names one per line ("--all", "^<oid>"). A bundle that
  // would hold nothing matches localrepo's ErrEmptyBundle, and nothing is
  // written then.
  virtual Error CreateBundle(const Context& ctx, Writer& out, Reader* patterns) = 0;
  virtual Result<bool> Exists(const Context& ctx) = 0;
  // Fetches every reference of the bundle; with updateHead, HEAD follows the
  // bundle's.
  virtual Error FetchBundle(const Context& ctx, Reader& bundle, bool updateHead) = 0;
  // Writes the custom hooks as a tar archive into out; nothing at all when
  // the repository has none.
  virtual Error GetCustomHooks(const Context& ctx, Writer& out) = 0;
  // The reference HEAD points to.
  virtual Result<git::ReferenceName> HeadReference(const Context& ctx) = 0;
  // HEAD (when it resolves) and every reference under "refs/", each with
  // the object it resolves to.
  virtual Result<std::unique_ptr<RefIterator>> ListRefs(const Context& ctx) = 0;
  // The object format; NotFound when the repository does not exist.
  virtual Result<git::ObjectHash> ObjectHash(const Context& ctx) = 0;
  virtual Error Remove(const Context& ctx) = 0;
  // Makes the references, HEAD apart, those of refs. Plain: all or nothing.
  // Optimistic: whatever can be set is set, and it succeeds.
  virtual Error ResetRefs(const Context& ctx, const std::vector<git::Reference>& refs, bool optimistic) = 0;
  // Replaces the custom hooks by those of the tar archive read from hooks.
  virtual Error SetCustomHooks(const Context& ctx, Reader& hooks) = 0;
  // Points HEAD at reference.
  virtual Error SetHeadReference(const Context& ctx, const git::ReferenceName& reference) = 0;
};

class Sink;     // sink.h
class Locator;  // layout.h

struct CreateRequest {
  // The server that holds the repository; when zero, the one the incoming
  // request's "ostrel-servers" names for its storage.
  storages::ServerInfo Server;
  ::ostrel::Repository Repository;
  // Where the backup is filed; Repository when unset.
  ::ostrel::Repository VanityRepository;
  bool Incremental = false;
  std::string BackupID;
  std::string LatestBackupID;
  std::string PathPrefix;
};

struct RestoreRequest {
  storages::ServerInfo Server;
  ::ostrel::Repository Repository;
  ::ostrel::Repository VanityRepository;
  bool AlwaysCreate = false;
  std::string BackupID;
  bool UseLatest = false;
  std::string PathPrefix;
  // None: the manager chooses.
  std::optional<git::ReferenceBackend> ReferenceBackend;
};

// Creates and restores backups of one server's repositories.
class Manager {
 public:
  virtual ~Manager() = default;
  // ErrSkipped (wrapped) when the repository is left alone.
  virtual Error Create(const Context& ctx, const CreateRequest& request) = 0;
  virtual Error Restore(const Context& ctx, const RestoreRequest& request) = 0;
};

// What a manager is made from, for each call.
struct ManagerConfig {
  std::shared_ptr<Sink> sink;
  std::shared_ptr<Locator> locator;
  log::Logger logger;
};
using ManagerFactory = std::function<std::unique_ptr<Manager>(const ManagerConfig& cfg)>;

// Checks a backup path prefix: empty, or a relative path whose segments are
// neither empty nor only dots. Errors wrap ErrInvalidPathPrefix: "%w: must
// be a relative path", "%w: must be a clean relative path without
// traversal".
Error ValidatePathPrefix(std::string_view prefix);

}  // namespace ostrel::backup

#endif  // OSTREL_INTERNAL_BACKUP_BACKUP_H_
