// The ref service: finds, lists, deletes and updates the references of one
// repository, and reads its tags.
//
// One server record is built when the RPC server registers its services and
// is shared by every call; it holds only long-lived components, so calls
// never share state through it. Each call validates its request, builds a
// repository handle, runs its own Git children (a listing, or one
// `update-ref` process for the writers, which vote with the router when the
// call carries a transaction) and, where objects are read through
// `cat-file`, borrows one object reader that it gives back on every way out.
//
// Thread safety: the record is immutable; any number of calls may run at
// once.
#ifndef OSTREL_INTERNAL_OSTREL_SERVICE_REF_SERVER_H_
#define OSTREL_INTERNAL_OSTREL_SERVICE_REF_SERVER_H_

#include <memory>

#include "internal/git/catfile/cache.h"
#include "internal/git/localrepo/repo.h"
#include "internal/log/logger.h"
#include "internal/ostrel/service/dependencies.h"
#include "internal/ostrel/storage/storage.h"
#include "internal/ostrel/transaction/manager.h"
#include "ref.ostrel.h"

namespace ostrel::ref {

class server final : public RefServiceServer {
 public:
  server(log::Logger logger, std::shared_ptr<transaction::Manager> txManager,
         std::shared_ptr<const storages::Locator> locator, std::shared_ptr<catfile::Cache> catfileCache,
         localrepo::Factory localRepoFactory)
      : logger_(std::move(logger)),
        txManager_(std::move(txManager)),
        locator_(std::move(locator)),
        catfileCache_(std::move(catfileCache)),
        localRepoFactory_(std::move(localRepoFactory)) {}

  Result<FindBranchResponse> FindBranch(const Context& ctx, const FindBranchRequest& request) override;
  Result<FindDefaultBranchNameResponse> FindDefaultBranchName(const Context& ctx,
                                                              const FindDefaultBranchNameRequest& request) override;
  Error FindLocalBranches(const FindLocalBranchesRequest& request,
                          rpc::ServerWriter<FindLocalBranchesResponse>& stream) override;
  Error FindAllBranches(const FindAllBranchesRequest& request, rpc::ServerWriter<FindAllBranchesResponse>& stream) override;
  Error FindAllRemoteBranches(const FindAllRemoteBranchesRequest& request,
                              rpc::ServerWriter<FindAllRemoteBranchesResponse>& stream) override;
  Result<FindRefsByOIDResponse> FindRefsByOID(const Context& ctx, const FindRefsByOIDRequest& request) override;
  Error ListRefs(const ListRefsRequest& request, rpc::ServerWriter<ListRefsResponse>& stream) override;
  Result<RefExistsResponse> RefExists(const Context& ctx, const RefExistsRequest& request) override;
  Error FindAllTags(const FindAllTagsRequest& request, rpc::ServerWriter<FindAllTagsResponse>& stream) override;
  Result<FindTagResponse> FindTag(const Context& ctx, const FindTagRequest& request) override;
  Error ListBranchNamesContainingCommit(const ListBranchNamesContainingCommitRequest& request,
                                        rpc::ServerWriter<ListBranchNamesContainingCommitResponse>& stream) override;
  Error ListTagNamesContainingCommit(const ListTagNamesContainingCommitRequest& request,
                                     rpc::ServerWriter<ListTagNamesContainingCommitResponse>& stream) override;
  Error GetTagMessages(const GetTagMessagesRequest& request, rpc::ServerWriter<GetTagMessagesResponse>& stream) override;
  Error GetTagSignatures(const GetTagSignaturesRequest& request,
                         rpc::ServerWriter<GetTagSignaturesResponse>& stream) override;
  Result<DeleteRefsResponse> DeleteRefs(const Context& ctx, const DeleteRefsRequest& request) override;
  Error UpdateReferences(rpc::ServerReader<UpdateReferencesRequest, UpdateReferencesResponse>& stream) override;

 private:
  template <typename Req>
  Error validateRepository(const Context& ctx, const Req& request) const {
    if (!request.has_repository()) return locator_->ValidateRepository(ctx, nullptr);
    const storages::RepositoryMessage repo(request.repository());
    return locator_->ValidateRepository(ctx, &repo);
  }

  log::Logger logger_;
  std::shared_ptr<transaction::Manager> txManager_;
  std::shared_ptr<const storages::Locator> locator_;
  std::shared_ptr<catfile::Cache> catfileCache_;
  localrepo::Factory localRepoFactory_;
};

// The ref service of the server's shared components.
std::shared_ptr<server> NewServer(const service::Dependencies& deps);

}  // namespace ostrel::ref

#endif  // OSTREL_INTERNAL_OSTREL_SERVICE_REF_SERVER_H_
