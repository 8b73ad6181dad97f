/*
 * Shared steps of the operations service: building the server, preparing a quarantined repository,
 * finding the commit a write starts from, and filling in commit identities. quarantinedRepo
 * returns the directory, a repository built on it and the cleanup together. fetchStartRevision
 * then works on such a repository and fetches a start commit into it if it is missing there.
 * resolveRevision is the lookup that lets the zero object ID through.
 */
#include "internal/base/format.h"
#include "internal/git/gitcmd/options.h"
#include "internal/git/localrepo/fetch.h"
#include "internal/git/reference.h"
#include "internal/git/remoterepo/remoterepo.h"
#include "internal/ostrel/service/operations/server.h"
#include "internal/structerr/structerr.h"

namespace ostrel::operations {

// The dependencies are passed by position, so their order must match the Server constructor.
std::shared_ptr<Server> NewServer(const service::Dependencies& deps) {
  return std::make_shared<Server>(deps.Logger, deps.OstrelHookManager, deps.TransactionManager, deps.StorageLocator,
                                  deps.ClientPool, deps.CatfileCache, deps.UpdaterWithHooks, deps.Cfg.git,
                                  deps.LocalRepositoryFactory);
}

Result<std::tuple<std::unique_ptr<quarantine::Dir>, std::shared_ptr<localrepo::Repo>, std::function<void()>>>
Server::quarantinedRepo(const Context& ctx, const ::ostrel::Repository& repo, quarantine::Objects objects) const {
  auto created = quarantine::New(ctx, repo, logger_, *locator_, objects);
  if (!created) return std::unexpected(structerr::NewInternal("creating object quarantine: %w", created.error()));
  auto& [dir, cleanup] = *created;
  // Moved to the heap before the repository is built from it, so the directory keeps its address
  // when the tuple is moved to the caller.
  auto owned = std::make_unique<quarantine::Dir>(std::move(dir));
  std::shared_ptr<localrepo::Repo> quarantined;
  // In this mode the repository's commands carry an extra configuration pair from
  // UnflushedObjects; otherwise the factory is used as it is.
  if (objects == quarantine::Objects::flushedOnMigration) {
    const auto [key, value] = quarantine::UnflushedObjects();
    quarantined = localRepoFactory_.WithCommandOptions({gitcmd::WithConfig({{key, value}})})
                      .Build(owned->QuarantinedRepo());
  } else {
    quarantined = localRepoFactory_.Build(owned->QuarantinedRepo());
  }
  return std::make_tuple(std::move(owned), std::move(quarantined), std::function<void()>(std::move(cleanup)));
}

Result<git::ObjectID> Server::fetchStartRevision(const Context& ctx, localrepo::Repo& quarantined,
                                                 const ::ostrel::Repository* startRepository,
                                                 const std::string& branchName,
                                                 const std::string& startBranchName) const {
  // Without a start branch the written branch itself is the start: named in
  // full, so that a tag or another reference of the same short name cannot
  // stand in for it.
  const std::string startBranch = startBranchName.empty() ? "refs/heads/" + branchName : startBranchName;

  // Declared outside the block because lookup may point to it until the revision is resolved.
  std::unique_ptr<remoterepo::Repo> remote;
  gitcmd::Repository* lookup = &quarantined;
  if (startRepository != nullptr) {
    Result<std::unique_ptr<remoterepo::Repo>> opened = remoterepo::New(ctx, *startRepository, *conns_);
    if (!opened) return std::unexpected(structerr::NewInternal("%w", opened.error()));
    remote = std::move(*opened);
    lookup = remote.get();
  }

  Result<git::ObjectID> start = lookup->ResolveRevision(ctx, git::Revision(Sprintf("%s^{commit}", startBranch)));
  if (!start) return std::unexpected(structerr::NewInvalidArgument("resolve start ref: %w", start.error()));

  // The commit was resolved in the other repository, so its objects may be absent here. Only a
  // not-found answer leads to a fetch; any other failure is returned.
  if (startRepository != nullptr) {
    Result<git::ObjectID> local =
        quarantined.ResolveRevision(ctx, git::Revision(Sprintf("%s^{commit}", start->String())));
    if (!local && Is(local.error(), git::ErrReferenceNotFound)) {
      localrepo::FetchOpts opts;
      opts.Tags = localrepo::FetchOptsTagsNone;
      // Fetches by the resolved ID and not by branch name, so a branch that moves in the meantime
      // cannot change which commit arrives.
      if (Error err = quarantined.FetchInternal(ctx, *startRepository, {start->String()}, opts)) {
        return std::unexpected(structerr::NewInternal("fetch start: %w", err));
      }
    } else if (!local) {
      return std::unexpected(structerr::NewInvalidArgument("resolve start: %w", local.error()));
    }
  }
  return *start;
}

// Sets only the identity and date fields; the rest of cfg stays as the caller filled it.
void setAuthorAndCommitter(localrepo::WriteCommitConfig& cfg, const git::Signature& author,
                           const git::Signature& committer) {
  cfg.AuthorName = author.Name;
  cfg.AuthorEmail = author.Email;
  cfg.AuthorDate = author.When;
  cfg.CommitterName = committer.Name;
  cfg.CommitterEmail = committer.Email;
  cfg.CommitterDate = committer.When;
}

Result<git::ObjectID> resolveRevision(const Context& ctx, localrepo::Repo& repo, const git::ObjectID& oid) {
  Result<git::ObjectHash> hash = repo.ObjectHash(ctx);
  if (!hash) return std::unexpected(hash.error());
  // The zero ID names no object, so the lookup below would fail on it. It is returned as it is for
  // callers that read it as "does not exist". The hash is needed because the zero ID's length
  // depends on it.
  if (hash->IsZeroOID(oid)) return oid;
  return repo.ResolveRevision(ctx, git::Revision(Sprintf("%s^{object}", oid.String())));
}

}  // namespace ostrel::operations
