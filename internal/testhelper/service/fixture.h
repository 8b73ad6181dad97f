// The fixture of a test of one service against a ServiceServer: the server,
// made in SetUp with the options serverOptions() gives; a client of the
// service over it; what the tests read of it (its storage, configuration,
// object reader cache and components); and the outgoing context of the Git
// build the test runs with.
//
// Param is the test's parameter: the Git build ("prev" or "master"), or a
// pair of the object format ("sha1" or "sha256") and the build.
//
//   class RefTest : public testhelper::ServiceTest<RefServiceClient, std::string> {};
//   TEST_P(RefTest, Finds) { client_->FindBranch(ctx_, request); }
//
// Not thread-safe: as every fixture, it belongs to the test's thread.
#ifndef OSTREL_INTERNAL_TESTHELPER_SERVICE_FIXTURE_H_
#define OSTREL_INTERNAL_TESTHELPER_SERVICE_FIXTURE_H_

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>

#include "internal/base/context.h"
#include "internal/git/catfile/cache.h"
#include "internal/ostrel/config/config.h"
#include "internal/ostrel/service/dependencies.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/service/service.h"

namespace ostrel::testhelper {

// The Git build of a test's parameter.
inline const std::string& BuildOf(const std::string& build) { return build; }
inline const std::string& BuildOf(const std::tuple<std::string, std::string>& formatAndBuild) {
  return std::get<1>(formatAndBuild);
}

template <typename Client, typename Param>
class ServiceTest : public ::testing::TestWithParam<Param> {
 protected:
  void SetUp() override {
    service_ = std::make_unique<ServiceServer>(dir_, serverOptions());
    storage_ = service_->Storage();
    cfg_ = service_->Cfg();
    cache_ = service_->Cache();
    deps_ = service_->Deps();
    client_ = std::make_unique<Client>(service_->Dial());
    ctx_ = BuildCtx(build());
  }

  // The client goes before the server it calls.
  void TearDown() override {
    client_.reset();
    service_.reset();
  }

  // How the fixture's server is made.
  virtual ServiceServer::Options serverOptions() { return {}; }

  const std::string& build() const { return BuildOf(this->GetParam()); }

  TempDir dir_;
  std::unique_ptr<ServiceServer> service_;
  std::string storage_;
  config::Cfg cfg_;
  std::shared_ptr<catfile::ProcessCache> cache_;
  // What the services were made from, for a test that makes one of its own.
  service::Dependencies deps_;
  std::unique_ptr<Client> client_;
  // The outgoing context of build().
  Context ctx_;
};

}  // namespace ostrel::testhelper

#endif  // OSTREL_INTERNAL_TESTHELPER_SERVICE_FIXTURE_H_
