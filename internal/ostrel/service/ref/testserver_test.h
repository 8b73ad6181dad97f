// The services' test server, its ref service reached through a client, on repositories of each object hash
// with each packed Git build; shared by the tests of the tag RPCs and of the
// reference writers.
#ifndef OSTREL_INTERNAL_OSTREL_SERVICE_REF_TESTSERVER_TEST_H_
#define OSTREL_INTERNAL_OSTREL_SERVICE_REF_TESTSERVER_TEST_H_

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "internal/base/filepath.h"
#include "internal/base/format.h"
#include "internal/git/catfile/cache.h"
#include "internal/grpc/status/status.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"
#include "internal/testhelper/service/fixture.h"
#include "internal/testhelper/service/service.h"
#include "ref.ostrel.h"

namespace ostrel::ref::reftest {

using Param = std::tuple<std::string, std::string>;  // object format, Git build

inline std::string chomp(std::string text) { return testhelper::Chomp(std::move(text)); }

// Runs a shell script in dir with the packed Git first on PATH and a fixed
// identity; the test fails unless it exits 0. The output less its trailing
// newlines.
inline std::string sh(const std::string& dir, const std::string& script) { return testhelper::Sh(dir, script); }

template <typename Resp>
Result<std::vector<Resp>> collect(Result<rpc::ClientReader<Resp>> stream) {
  return testhelper::Collect(std::move(stream));
}

inline codes::Code codeOf(const Error& err) { return testhelper::CodeOf(err); }

// The one detail of type D that err's status carries, or null.
template <typename D>
std::shared_ptr<const D> detailOf(const Error& err) {
  return testhelper::DetailOf<D>(err);
}

class ServerTest : public testhelper::ServiceTest<RefServiceClient, Param> {
 protected:
  testhelper::ServiceServer::Options serverOptions() override {
    return {.extraDeps = [this](service::Dependencies& deps) { extraDeps(deps); }};
  }

  // Lets a fixture add components before the services are registered.
  virtual void extraDeps(service::Dependencies&) {}

  const std::string& format() const { return std::get<0>(GetParam()); }

  // A new bare repository in the storage, HEAD on main.
  std::string createRepo(const std::string& name, ::ostrel::Repository& message) {
    return service_->CreateRepo(name, format(), &message);
  }
};

inline std::string paramName(const ::testing::TestParamInfo<Param>& info) {
  return std::get<0>(info.param) + "_" + std::get<1>(info.param);
}

}  // namespace ostrel::ref::reftest

#endif  // OSTREL_INTERNAL_OSTREL_SERVICE_REF_TESTSERVER_TEST_H_
