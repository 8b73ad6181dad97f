// The services' test server as the repository service's tests run it: with
// the server's transaction manager and repository counter, and its mapping
// of errors (one without a code reaches clients as Internal).
#ifndef OSTREL_INTERNAL_OSTREL_SERVICE_REPOSITORY_TESTSERVER_TEST_H_
#define OSTREL_INTERNAL_OSTREL_SERVICE_REPOSITORY_TESTSERVER_TEST_H_

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/grpc/backchannel/backchannel.h"
#include "internal/ostrel/storage/counter/counter.h"
#include "internal/ostrel/transaction/manager.h"
#include "internal/base/filepath.h"
#include "internal/testhelper/service/fixture.h"
#include "internal/testhelper/service/service.h"
#include "repository.ostrel.h"

namespace ostrel::service::repository {

// The shared helpers of the services' tests, under the names these tests
// use.
inline std::string sh(const std::string& dir, const std::string& script) { return testhelper::Sh(dir, script); }
inline codes::Code codeOf(const Error& err) { return testhelper::CodeOf(err); }
inline std::string messageOf(const Error& err) { return testhelper::MessageOf(err); }
template <typename Resp>
Result<std::vector<Resp>> collect(Result<rpc::ClientReader<Resp>> stream) {
  return testhelper::Collect(std::move(stream));
}

inline testhelper::ServiceServer::Options repositoryServerOptions() {
  return {.mapErrors = true, .extraDeps = [](service::Dependencies& deps) {
            deps.TransactionManager =
                transaction::NewManager(log::Logger(), std::make_shared<backchannel::Registry>(), deps.Cfg);
            deps.RepositoryCounter = std::make_shared<counter::RepositoryCounter>(deps.Cfg.storage);
          }};
}

// The repository service's client against that server, with the Git build
// of the test's parameter.
class RepositoryServerTest : public testhelper::ServiceTest<RepositoryServiceClient, std::string> {
 protected:
  testhelper::ServiceServer::Options serverOptions() override { return repositoryServerOptions(); }

  ::ostrel::Repository message(const std::string& relative) const { return testhelper::RepoMessage(relative); }
  std::string path(const std::string& relative) const { return filepath::Join(storage_, relative); }
};

}  // namespace ostrel::service::repository

#endif  // OSTREL_INTERNAL_OSTREL_SERVICE_REPOSITORY_TESTSERVER_TEST_H_
