// The services' test server as the repository service's tests run it: with
// the server's transaction manager and repository counter, and its mapping
// of errors (one without a code reaches clients as Internal).
#ifndef OSTREL_INTERNAL_OSTREL_SERVICE_REPOSITORY_TESTSERVER_TEST_H_
#define OSTREL_INTERNAL_OSTREL_SERVICE_REPOSITORY_TESTSERVER_TEST_H_

#include <memory>

#include "internal/grpc/backchannel/backchannel.h"
#include "internal/ostrel/storage/counter/counter.h"
#include "internal/ostrel/transaction/manager.h"
#include "internal/testhelper/service/service.h"

namespace ostrel::service::repository {

inline std::unique_ptr<testhelper::ServiceServer> newRepositoryServer(testhelper::TempDir& dir) {
  return std::make_unique<testhelper::ServiceServer>(
      dir, testhelper::ServiceServer::Options{.mapErrors = true, .extraDeps = [](service::Dependencies& deps) {
        deps.TransactionManager =
            transaction::NewManager(log::Logger(), std::make_shared<backchannel::Registry>(), deps.Cfg);
        deps.RepositoryCounter = std::make_shared<counter::RepositoryCounter>(deps.Cfg.storage);
      }});
}

}  // namespace ostrel::service::repository

#endif  // OSTREL_INTERNAL_OSTREL_SERVICE_REPOSITORY_TESTSERVER_TEST_H_
