// A repository of another server, as the backup tool reaches it: every
// method of backup::Repository is one call of the server's repository or
// ref service over a shared client connection, except ResetRefs, which
// lists the references and the object format and then sends only the
// references that change.
//
//   std::unique_ptr<backup::Repository> repo = backup::NewRemoteRepository(request.Repository, conn);
//
// What the server gets from a restore reaches it only through its own
// checked RPCs: reference names and targets through UpdateReferences,
// bundles through FetchBundle, hook archives through SetCustomHooks.
//
// Errors of its methods wrap the RPCs' errors, so status codes stay
// matchable:
//   Create           "remote repository: create: %w" (also around
//                    "unknown reference backend: %q", nothing sent)
//   CreateBundle     "remote repository: create bundle: %w", with
//                    patterns "remote repository: create bundle patterns:
//                    %w" (and ": send: ", ": flush: ", ": close: ",
//                    ": recv: "); FailedPrecondition while receiving
//                    matches localrepo's ErrEmptyBundle
//   Exists           NotFound is false without error
//   FetchBundle      "remote repository: fetch bundle: %w"
//   GetCustomHooks   "remote repository: get custom hooks: %w"
//   HeadReference    "remote repository: head reference: %w"
//   ListRefs         "remote repository: new ref iterator: %w"; the walk's
//                    "refill buffer: %w" around "stream recv: %w"
//   ObjectHash       "remote repository: object hash: %w"
//   Remove           "remote repository: remove: %w" (NotFound is success)
//   ResetRefs        "empty refs list", "list refs: %w", "object hash: %w",
//                    "remove refs: %w", "update refs: %w"
//   SetCustomHooks   "remote repository: set custom hooks: %w"
//   SetHeadReference "write HEAD ref: %w"
//
// Thread safety: a handle serves one job, one method at a time; the
// connection it uses may be shared by any number of handles.
#ifndef OSTREL_INTERNAL_BACKUP_REMOTE_REPOSITORY_H_
#define OSTREL_INTERNAL_BACKUP_REMOTE_REPOSITORY_H_

#include <memory>

#include "internal/backup/backup.h"
#include "internal/grpc/rpc/client.h"
#include "shared.pb.h"

namespace ostrel::backup {

// The handle of repo on the server behind conn (shared, never closed here).
std::unique_ptr<Repository> NewRemoteRepository(const ::ostrel::Repository& repo,
                                                std::shared_ptr<rpc::ClientConn> conn);

}  // namespace ostrel::backup

#endif  // OSTREL_INTERNAL_BACKUP_REMOTE_REPOSITORY_H_
