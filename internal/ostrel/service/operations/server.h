// The operation service: writes that build new commits or move references
// on a user's behalf (file commits, branch and tag writes, cherry-picks,
// merges, rebases, patches), each as a web push through the reference
// updater with hooks.
//
// One Server record is built when the RPC server registers its services
// and is shared by every call; it holds only long-lived components. Each
// write creates its own object quarantine (quarantinedRepo), writes its
// objects there, and lets the updater run the hooks on the quarantine,
// migrate it and move the reference; the quarantine is removed when the
// call returns, so objects of a refused write never reach the repository.
//
// The RPCs live one group per file (commit_files.cc, ...); the helpers that
// several of them share (the quarantine, the start revision of a write, the
// resolution of an expected old value) are declared here and built in
// helpers.cc.
//
// Thread safety: the record is immutable after construction and every
// component it holds is safe for concurrent use; any number of calls may
// run at once.
#ifndef OSTREL_INTERNAL_OSTREL_SERVICE_OPERATIONS_SERVER_H_
#define OSTREL_INTERNAL_OSTREL_SERVICE_OPERATIONS_SERVER_H_

#include <functional>
#include <memory>
#include <string>
#include <tuple>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/git/catfile/cache.h"
#include "internal/git/localrepo/repo.h"
#include "internal/git/object_id.h"
#include "internal/git/quarantine/quarantine.h"
#include "internal/git/reference.h"
#include "internal/git/signature.h"
#include "internal/grpc/client/pool.h"
#include "internal/log/logger.h"
#include "internal/ostrel/config/config.h"
#include "internal/ostrel/hook/manager.h"
#include "internal/ostrel/hook/updateref/updateref.h"
#include "internal/ostrel/service/dependencies.h"
#include "internal/ostrel/storage/storage.h"
#include "internal/ostrel/transaction/manager.h"
#include "internal/structerr/structerr.h"
#include "operations.ostrel.h"

namespace ostrel::operations {

class Server final : public OperationServiceServer {
 public:
  Server(log::Logger logger, std::shared_ptr<hook::Manager> hookManager, std::shared_ptr<transaction::Manager> txManager,
         std::shared_ptr<const storages::Locator> locator, std::shared_ptr<client::Pool> conns,
         std::shared_ptr<catfile::Cache> catfileCache, std::shared_ptr<hook::updateref::UpdaterWithHooks> updater,
         config::Git gitConfig, localrepo::Factory localRepoFactory)
      : logger_(std::move(logger)),
        hookManager_(std::move(hookManager)),
        txManager_(std::move(txManager)),
        locator_(std::move(locator)),
        conns_(std::move(conns)),
        catfileCache_(std::move(catfileCache)),
        updater_(std::move(updater)),
        gitConfig_(std::move(gitConfig)),
        localRepoFactory_(std::move(localRepoFactory)) {}

  Error UserCommitFiles(rpc::ServerReader<UserCommitFilesRequest, UserCommitFilesResponse>& stream) override;
  Result<UserCreateBranchResponse> UserCreateBranch(const Context& ctx, const UserCreateBranchRequest& request) override;
  Result<UserUpdateBranchResponse> UserUpdateBranch(const Context& ctx, const UserUpdateBranchRequest& request) override;
  Result<UserDeleteBranchResponse> UserDeleteBranch(const Context& ctx, const UserDeleteBranchRequest& request) override;
  Result<UserCreateTagResponse> UserCreateTag(const Context& ctx, const UserCreateTagRequest& request) override;
  Result<UserDeleteTagResponse> UserDeleteTag(const Context& ctx, const UserDeleteTagRequest& request) override;
  Result<UserFFBranchResponse> UserFFBranch(const Context& ctx, const UserFFBranchRequest& request) override;
  Error UserMergeBranch(rpc::ServerReaderWriter<UserMergeBranchRequest, UserMergeBranchResponse>& stream) override;
  Result<UserMergeToRefResponse> UserMergeToRef(const Context& ctx, const UserMergeToRefRequest& request) override;
  Result<UserRevertResponse> UserRevert(const Context& ctx, const UserRevertRequest& request) override;
  Result<UserUpdateSubmoduleResponse> UserUpdateSubmodule(const Context& ctx,
                                                          const UserUpdateSubmoduleRequest& request) override;

  Result<UserCherryPickResponse> UserCherryPick(const Context& ctx, const UserCherryPickRequest& request) override;
  Error UserApplyPatch(rpc::ServerReader<UserApplyPatchRequest, UserApplyPatchResponse>& stream) override;

  Error UserRebaseConfirmable(
      rpc::ServerReaderWriter<UserRebaseConfirmableRequest, UserRebaseConfirmableResponse>& stream) override;
  Result<UserRebaseToRefResponse> UserRebaseToRef(const Context& ctx, const UserRebaseToRefRequest& request) override;
  Result<UserSquashResponse> UserSquash(const Context& ctx, const UserSquashRequest& request) override;

  // --- Shared by the service's writes (helpers.cc) ---------------------------

  // A new object quarantine for repo, a handle on the repository whose new
  // objects land in it, and the clean-up that removes it. Internal
  // "creating object quarantine: %w". With Objects::flushedOnMigration
  // the handle's Git writes objects unflushed, which the quarantine's
  // migration then flushes.
  Result<std::tuple<std::unique_ptr<quarantine::Dir>, std::shared_ptr<localrepo::Repo>, std::function<void()>>>
  quarantinedRepo(const Context& ctx, const ::ostrel::Repository& repo,
                  quarantine::Objects objects = quarantine::Objects::flushedByGit) const;

  // The commit a write starts from: startBranch (branchName when empty)
  // resolved as "%s^{commit}" in the start repository when one is given
  // (fetched into the quarantine when missing there), else in quarantined.
  Result<git::ObjectID> fetchStartRevision(const Context& ctx, localrepo::Repo& quarantined,
                                           const ::ostrel::Repository* startRepository, const std::string& branchName,
                                           const std::string& startBranchName) const;

  // Writes the merge of theirs into ours (no worktree): a commit of the
  // merged tree with the parents [ours, theirs], or [ours] for a squash.
  // MergeTree's error unchanged (a conflict is a MergeTreeConflictError),
  // "create commit from tree: %w".
  Result<std::string> merge(const Context& ctx, localrepo::Repo& repo, const git::Signature& author,
                            const git::Signature& committer, const std::string& message, const std::string& ours,
                            const std::string& theirs, bool squash, bool sign) const;

  // The same for any request with the start fields of a cherry-pick.
  template <typename Req>
  Result<git::ObjectID> fetchStartRevision(const Context& ctx, localrepo::Repo& quarantined, const Req& req) const {
    return fetchStartRevision(ctx, quarantined, req.has_start_repository() ? &req.start_repository() : nullptr,
                              req.branch_name(), req.start_branch_name());
  }

 private:
  Error userCommitFiles(const Context& ctx, const UserCommitFilesRequestHeader& header,
                        rpc::ServerReader<UserCommitFilesRequest, UserCommitFilesResponse>& stream,
                        const git::ObjectHash& objectHash, UserCommitFilesResponse& response) const;
  Result<git::ObjectID> resolveParentCommit(const Context& ctx, localrepo::Repo& quarantined,
                                            const ::ostrel::Repository* startRepository,
                                            const git::ReferenceName& targetBranch, const git::ObjectID& targetCommit,
                                            const std::string& startBranchName) const;
  // The tag to create: its answer and the value its reference is to take.
  Result<std::pair<Tag, git::ObjectID>> createTag(const Context& ctx, localrepo::Repo& quarantined,
                                                  const std::string& targetRevision, const std::string& tagName,
                                                  const std::string& message, const git::Signature& tagger) const;
  // The squash commit's ID once it is in the repository (squash.cc).
  Result<std::string> userSquash(const Context& ctx, const UserSquashRequest& request) const;
  Error fetchMissingCommit(const Context& ctx, localrepo::Repo& quarantined,
                           const ::ostrel::Repository* startRepository, const git::ObjectID& commit) const;

  log::Logger logger_;
  std::shared_ptr<hook::Manager> hookManager_;
  std::shared_ptr<transaction::Manager> txManager_;
  std::shared_ptr<const storages::Locator> locator_;
  std::shared_ptr<client::Pool> conns_;
  std::shared_ptr<catfile::Cache> catfileCache_;
  std::shared_ptr<hook::updateref::UpdaterWithHooks> updater_;
  config::Git gitConfig_;
  localrepo::Factory localRepoFactory_;
};

// The operation service of the server's shared components.
std::shared_ptr<Server> NewServer(const service::Dependencies& deps);

// The locator's check of the repository of a request (or of a stream's
// header), its error unchanged; a request without one fails it.
template <typename Req>
Error validateRepository(const Context& ctx, const storages::Locator& locator, const Req& req) {
  const storages::RepositoryMessage repo(req.repository());
  return locator.ValidateRepository(ctx, req.has_repository() ? &repo : nullptr);
}

// The checks of a cherry-pick's or a revert's request, in order: the
// repository (the locator's error unchanged), then "empty User", "empty
// Commit", "empty BranchName", "empty Message" (plain errors).
template <typename Req>
Error validateCherryPickOrRevertRequest(const Context& ctx, const storages::Locator& locator, const Req& req) {
  if (Error err = validateRepository(ctx, locator, req)) return err;
  if (!req.has_user()) return NewError("empty User");
  if (!req.has_commit()) return NewError("empty Commit");
  if (req.branch_name().empty()) return NewError("empty BranchName");
  if (req.message().empty()) return NewError("empty Message");
  return Error();
}

// Runs fn when the scope ends.
class deferred {
 public:
  explicit deferred(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~deferred() {
    if (fn_) fn_();
  }
  deferred(const deferred&) = delete;
  deferred& operator=(const deferred&) = delete;

 private:
  std::function<void()> fn_;
};

// A lost race on a branch: FailedPrecondition "unexpected old value" with
// the reference update as detail.
structerr::Error referenceUpdateConflictError(const std::string& reference, const std::string& oldOID,
                                              const std::string& newOID);

// InvalidArgument "%w" unless reference is a name clients may write
// (git::ValidateReference): checked before any quarantine or hook.
Error validateReferenceName(const git::ReferenceName& reference);

// Sets cfg's author and committer: names, e-mails and dates.
void setAuthorAndCommitter(localrepo::WriteCommitConfig& cfg, const git::Signature& author,
                           const git::Signature& committer);

// oid unchanged when it is repo's zero object ID, else the object
// "%s^{object}" names in repo (it must exist); ResolveRevision's errors, or
// the failure to detect the object hash.
Result<git::ObjectID> resolveRevision(const Context& ctx, localrepo::Repo& repo, const git::ObjectID& oid);

}  // namespace ostrel::operations

#endif  // OSTREL_INTERNAL_OSTREL_SERVICE_OPERATIONS_SERVER_H_
