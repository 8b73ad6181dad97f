/*
 * Sets up the cleanup server's members from the dependency record, with no other work in the
 * constructor; NewServer returns such a server under shared ownership.
 */
#include "internal/ostrel/service/cleanup/server.h"

namespace ostrel::service::cleanup {

Server::Server(const service::Dependencies& deps)
    : logger_(deps.Logger),
      locator_(deps.StorageLocator),
      gitCmdFactory_(deps.GitCmdFactory),
      catfileCache_(deps.CatfileCache),
      txManager_(deps.TransactionManager),
      localRepoFactory_(deps.LocalRepositoryFactory) {}

std::shared_ptr<Server> NewServer(const service::Dependencies& deps) { return std::make_shared<Server>(deps); }

}  // namespace ostrel::service::cleanup
