// The remote service: questions about a repository elsewhere, named by a
// URL (does it exist, which branch is its HEAD), and the update of a push
// mirror from a local repository.
//
// One record is built when the RPC server registers its services and is
// shared by every call; it holds only long-lived components. Each call runs
// its Git children one after another and owns them. A remote URL that a
// request names is a client's text: it must name another machine
// (gitcmd::ValidateRemoteURL) before Git runs, and it reaches Git, with any
// authorization header and pinned address, only through Git's environment,
// never its command line; an SSH key and known hosts go into files of a
// private directory that is removed when the call ends.
//
// Thread safety: the record is immutable; any number of calls may run at
// once.
#ifndef OSTREL_INTERNAL_OSTREL_SERVICE_REMOTE_SERVER_H_
#define OSTREL_INTERNAL_OSTREL_SERVICE_REMOTE_SERVER_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/git/catfile/cache.h"
#include "internal/git/gitcmd/factory.h"
#include "internal/git/localrepo/repo.h"
#include "internal/grpc/client/pool.h"
#include "internal/log/logger.h"
#include "internal/ostrel/service/dependencies.h"
#include "internal/ostrel/service/remote/parse.h"
#include "internal/ostrel/storage/storage.h"
#include "internal/ostrel/transaction/manager.h"
#include "remote.ostrel.h"

namespace ostrel::remote {

class server final : public RemoteServiceServer {
 public:
  server(log::Logger logger, std::shared_ptr<const storages::Locator> locator,
         std::shared_ptr<gitcmd::CommandFactory> gitCmdFactory, std::shared_ptr<catfile::Cache> catfileCache,
         std::shared_ptr<transaction::Manager> txManager, localrepo::Factory localRepoFactory,
         std::shared_ptr<client::Pool> conns)
      : logger_(std::move(logger)),
        locator_(std::move(locator)),
        gitCmdFactory_(std::move(gitCmdFactory)),
        catfileCache_(std::move(catfileCache)),
        txManager_(std::move(txManager)),
        localRepoFactory_(std::move(localRepoFactory)),
        conns_(std::move(conns)) {}

  Error UpdateRemoteMirror(
      rpc::ServerReader<UpdateRemoteMirrorRequest, UpdateRemoteMirrorResponse>& stream) override;
  Result<FindRemoteRepositoryResponse> FindRemoteRepository(const Context& ctx,
                                                            const FindRemoteRepositoryRequest& request) override;
  Result<FindRemoteRootRefResponse> FindRemoteRootRef(const Context& ctx,
                                                      const FindRemoteRootRefRequest& request) override;

 private:
  Result<std::string> findRemoteRootRef(const Context& ctx, const FindRemoteRootRefRequest& request);
  Result<std::shared_ptr<command::Command>> findRemoteRootRefCmd(const Context& ctx,
                                                                 const FindRemoteRootRefRequest& request);
  Error updateRemoteMirror(rpc::ServerReader<UpdateRemoteMirrorRequest, UpdateRemoteMirrorResponse>& stream,
                           const UpdateRemoteMirrorRequest& first);

  log::Logger logger_;
  std::shared_ptr<const storages::Locator> locator_;
  std::shared_ptr<gitcmd::CommandFactory> gitCmdFactory_;
  std::shared_ptr<catfile::Cache> catfileCache_;
  std::shared_ptr<transaction::Manager> txManager_;
  localrepo::Factory localRepoFactory_;
  std::shared_ptr<client::Pool> conns_;
};

// The remote service of the server's shared components.
std::shared_ptr<server> NewServer(const service::Dependencies& deps);

}  // namespace ostrel::remote

#endif  // OSTREL_INTERNAL_OSTREL_SERVICE_REMOTE_SERVER_H_
