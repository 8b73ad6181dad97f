// The cleanup service: the two RPCs that remove objects from a repository's
// history.
//
// ApplyBfgObjectMapStream follows a rewrite done elsewhere: the caller
// streams the object map of its history-cleaning tool, and the server
// deletes, in one reference transaction, the internal references (those the
// system keeps for itself, never branches or tags) that lead to a
// rewritten object, answering one typed entry per rewritten object.
//
// RewriteHistory rewrites the history here: `git filter-repo` writes the
// repository's history without the given blobs and with the given texts
// replaced into a staging repository, and once the source's references are
// seen unchanged, one forced, atomic fetch moves every reference of the
// source to its rewritten value.
//
// Thread safety: the record holds only shared, long-lived components and
// is never changed after construction; any number of calls may run at once.
#ifndef OSTREL_INTERNAL_OSTREL_SERVICE_CLEANUP_SERVER_H_
#define OSTREL_INTERNAL_OSTREL_SERVICE_CLEANUP_SERVER_H_

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "cleanup.ostrel.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/git/catfile/cache.h"
#include "internal/git/gitcmd/factory.h"
#include "internal/git/localrepo/repo.h"
#include "internal/log/logger.h"
#include "internal/ostrel/service/dependencies.h"
#include "internal/ostrel/storage/storage.h"
#include "internal/ostrel/transaction/manager.h"
#include "internal/tempdir/tempdir.h"

namespace ostrel::service::cleanup {

class Server final : public CleanupServiceServer {
 public:
  explicit Server(const service::Dependencies& deps);

  Error ApplyBfgObjectMapStream(
      rpc::ServerReaderWriter<ApplyBfgObjectMapStreamRequest, ApplyBfgObjectMapStreamResponse>& stream) override;
  Error RewriteHistory(rpc::ServerReader<RewriteHistoryRequest, RewriteHistoryResponse>& stream) override;

 private:
  // The rewrite once the requests are read and valid.
  Error rewriteHistory(const Context& ctx, localrepo::Repo& repo, const ::ostrel::Repository& message,
                       const std::vector<std::string>& blobs, const std::vector<std::string>& redactions) const;
  // An empty bare repository in the storage's temporary area whose HEAD
  // names defaultBranch: its handle, its path and its removal.
  Result<std::tuple<std::shared_ptr<localrepo::Repo>, std::string, tempdir::CleanupFunc>> initStagingRepo(
      const Context& ctx, const ::ostrel::Repository& message, const git::ReferenceName& defaultBranch) const;
  // Runs git-filter-repo from source into staging.
  Error runFilterRepo(const Context& ctx, localrepo::Repo& source, localrepo::Repo& staging,
                      const std::vector<std::string>& blobs, const std::vector<std::string>& redactions) const;

  log::Logger logger_;
  std::shared_ptr<const storages::Locator> locator_;
  std::shared_ptr<gitcmd::CommandFactory> gitCmdFactory_;
  std::shared_ptr<catfile::Cache> catfileCache_;
  std::shared_ptr<transaction::Manager> txManager_;
  localrepo::Factory localRepoFactory_;
};

// The service's record for RegisterAll.
std::shared_ptr<Server> NewServer(const service::Dependencies& deps);

}  // namespace ostrel::service::cleanup

#endif  // OSTREL_INTERNAL_OSTREL_SERVICE_CLEANUP_SERVER_H_
