// The storage the component's tests work in: a storage "default" in a fresh
// directory, its locator and repository counter, a log capture, and a
// server that routers reach over backchannel sessions, whose calls run the
// test's `handle_` with the router's transaction in their context.
#ifndef OSTREL_INTERNAL_OSTREL_REPOUTIL_FIXTURE_TEST_H_
#define OSTREL_INTERNAL_OSTREL_REPOUTIL_FIXTURE_TEST_H_

#include <gtest/gtest.h>
#include <prometheus/metric_family.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "internal/base/context.h"
#include "internal/base/filepath.h"
#include "internal/grpc/status/codes.h"
#include "internal/ostrel/config/locator.h"
#include "internal/ostrel/storage/counter/counter.h"
#include "internal/ostrel/transaction/transactiontest/transactiontest.h"
#include "internal/structerr/structerr.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"
#include "internal/testhelper/log.h"

namespace ostrel::repoutil {

class RepoutilTest : public ::testing::Test {
 protected:
  void SetUp() override {
    storage_ = dir_.Mkdir("storage");
    cfg_.storage = {{"default", storage_}};
    locator_ = config::NewLocator(cfg_);
    counter_ = counter::NewRepositoryCounter(cfg_.storage);
  }

  // A repository message of the storage.
  static ::ostrel::Repository Named(const std::string& rel) {
    ::ostrel::Repository msg;
    msg.set_storage_name("default");
    msg.set_relative_path(rel);
    return msg;
  }

  std::string Path(const std::string& rel) const { return filepath::Join(storage_, rel); }

  // Runs the counter's pass over what lies in the storage now.
  void CountRepositories() { counter_->CountRepositories(Context(), *locator_, log::Logger()); }
  // The repository count of the storage's prefix.
  double Count(const std::string& prefix) const {
    for (const auto& family : counter_->Collect()) {
      for (const auto& metric : family.metric) {
        for (const auto& label : metric.label) {
          if (label.name == "prefix" && label.value == prefix) return metric.gauge.value;
        }
      }
    }
    return 0;
  }

  // The names of the entries of dir; none when it does not exist.
  static std::set<std::string> Entries(const std::string& dir) {
    std::set<std::string> out;
    if (!std::filesystem::exists(dir)) return out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
  }

  // "ok", or the error's code and text.
  static std::string Describe(const Error& err) {
    if (!err) return "ok";
    return codes::Name(structerr::GRPCCode(err)) + ": " + err.Message();
  }

  // A call from router over a new session of its own, in transaction `id`.
  std::string CallAs(const std::shared_ptr<transactiontest::Router>& router, uint64_t id,
                     const std::string& text = "") {
    return harness_.Call(harness_.DialRouter(router), text, id);
  }

  transaction::Manager& manager() { return *harness_.manager(); }

  testhelper::TempDir dir_;
  std::string storage_;
  config::Cfg cfg_;
  std::shared_ptr<const storages::Locator> locator_;
  std::shared_ptr<counter::RepositoryCounter> counter_;
  std::shared_ptr<testhelper::LogCapture> logs_ = testhelper::LogCapture::New();
  log::Logger logger_ = logs_->Logger();
  // What a call of the harness's server does.
  std::function<Error(const Context& ctx, const std::string& text)> handle_;
  transactiontest::Harness harness_{
      [this](const Context& ctx, const std::string& text) { return Describe(handle_(ctx, text)); }};
};

}  // namespace ostrel::repoutil

#endif  // OSTREL_INTERNAL_OSTREL_REPOUTIL_FIXTURE_TEST_H_
