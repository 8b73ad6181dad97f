/*
 * Sets up the blob service: the constructor stores four of the dependencies, and NewServer returns
 * the server under shared ownership.
 */
#include "internal/ostrel/service/blob/server.h"

namespace ostrel::blob {

Server::Server(const service::Dependencies& deps)
    : logger_(deps.Logger),
      locator_(deps.StorageLocator),
      catfileCache_(deps.CatfileCache),
      repoFactory_(deps.LocalRepositoryFactory) {}

std::shared_ptr<Server> NewServer(const service::Dependencies& deps) { return std::make_shared<Server>(deps); }

}  // namespace ostrel::blob
