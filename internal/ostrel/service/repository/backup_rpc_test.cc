// Server-side backups and restores through a client over a Unix socket: a
// server without a sink answers "not configured" before looking at the
// request; with a stand-in for the manager, the requests' checks and the
// mapping of the manager's answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <vector>

#include "internal/backup/layout.h"
#include "internal/ostrel/service/repository/rpcfixture_test.h"

namespace ostrel::service::repository {
namespace {

using ::testing::HasSubstr;


// Records the requests it gets and answers with `result`.
struct recordedCalls {
  std::mutex mu;
  std::vector<backup::CreateRequest> creates;
  std::vector<backup::RestoreRequest> restores;
  Error result;
};

class managerStandIn final : public backup::Manager {
 public:
  explicit managerStandIn(std::shared_ptr<recordedCalls> calls) : calls_(std::move(calls)) {}
  Error Create(const Context&, const backup::CreateRequest& request) override {
    std::lock_guard lock(calls_->mu);
    calls_->creates.push_back(request);
    return calls_->result;
  }
  Error Restore(const Context&, const backup::RestoreRequest& request) override {
    std::lock_guard lock(calls_->mu);
    calls_->restores.push_back(request);
    return calls_->result;
  }

 private:
  std::shared_ptr<recordedCalls> calls_;
};

struct Outcome {
  codes::Code code = codes::OK;
  std::string message;
  std::vector<std::string> details;  // type names
};

template <typename T>
Outcome outcome(const Result<T>& r) {
  if (r) return {};
  const status::Status st = status::Convert(r.error());
  Outcome o{st.code(), st.message(), {}};
  for (const auto& d : st.Details()) o.details.push_back(d->GetTypeName());
  return o;
}

class BackupRPCTest : public RPCFixture {
 protected:
  // Serves a record with the stand-ins.
  void ServeConfigured() {
    deps_.BackupSink = *backup::ResolveSink(Context(), "mem://");
    deps_.BackupLocator = std::make_shared<backup::ManifestLocator>(deps_.BackupSink);
    Serve(server::withBackup(
        deps_, [calls = calls_](const backup::ManagerConfig& cfg) -> std::unique_ptr<backup::Manager> {
          EXPECT_TRUE(cfg.sink && cfg.locator);
          return std::make_unique<managerStandIn>(calls);
        }));
  }

  static ::ostrel::Repository Repo(const std::string& storage, const std::string& relative) {
    ::ostrel::Repository repo;
    repo.set_storage_name(storage);
    repo.set_relative_path(relative);
    return repo;
  }

  BackupRepositoryRequest Backup() const {
    BackupRepositoryRequest r;
    *r.mutable_repository() = Repo("default", "missing.git");
    *r.mutable_vanity_repository() = Repo("elsewhere", "@hashed/ab/cd.git");
    r.set_backup_id("20260101");
    return r;
  }
  RestoreRepositoryRequest Restore() const {
    RestoreRepositoryRequest r;
    *r.mutable_repository() = Repo("default", "missing.git");
    *r.mutable_vanity_repository() = Repo("elsewhere", "@hashed/ab/cd.git");
    return r;
  }

  std::shared_ptr<recordedCalls> calls_ = std::make_shared<recordedCalls>();
};

INSTANTIATE_TEST_SUITE_P(Builds, BackupRPCTest, ::testing::Values("prev"),
                         [](const auto& info) { return info.param; });

// Whatever the request holds, the configuration is looked at first: without
// a sink and a locator, nothing is configured; with them, the server's own
// manager takes the request.
TEST_P(BackupRPCTest, ServersWithoutThemAnswerNotConfigured) {
  for (bool withSink : {false, true}) {
    SCOPED_TRACE(withSink);
    if (withSink) {
      deps_.BackupSink = *backup::ResolveSink(Context(), "mem://");
      deps_.BackupLocator = std::make_shared<backup::ManifestLocator>(deps_.BackupSink);
    }
    Serve(NewServer(deps_));
    Outcome backup = outcome(client_->BackupRepository(ctx_, BackupRepositoryRequest()));
    Outcome restore = outcome(client_->RestoreRepository(ctx_, RestoreRepositoryRequest()));
    if (withSink) {
      EXPECT_EQ(backup.message, "empty BackupId");
      EXPECT_EQ(restore.code, codes::InvalidArgument);
      continue;
    }
    EXPECT_EQ(backup.code, codes::FailedPrecondition);
    EXPECT_EQ(backup.message, "backup repository: server-side backups are not configured");
    EXPECT_EQ(restore.code, codes::FailedPrecondition);
    EXPECT_EQ(restore.message, "restore repository: server-side backups are not configured");
  }
}

TEST_P(BackupRPCTest, BackupRequestChecks) {
  ServeConfigured();
  const struct {
    std::string name;
    std::function<void(BackupRepositoryRequest&)> change;
    codes::Code code;
    std::string message;
  } cases[] = {
      {"a missing repository of an existing storage goes to the manager", [](auto&) {}, codes::OK, ""},
      {"empty backup ID", [](auto& r) { r.clear_backup_id(); }, codes::InvalidArgument, "empty BackupId"},
      {"unknown storage", [](auto& r) { *r.mutable_repository() = Repo("nope", "a.git"); }, codes::InvalidArgument,
       ""},
      {"path leaving the storage", [](auto& r) { *r.mutable_repository() = Repo("default", "../a.git"); },
       codes::InvalidArgument, ""},
      {"vanity without a relative path", [](auto& r) { *r.mutable_vanity_repository() = Repo("elsewhere", ""); },
       codes::InvalidArgument, ""},
      {"no vanity repository", [](auto& r) { r.clear_vanity_repository(); }, codes::InvalidArgument, ""},
      {"absolute prefix", [](auto& r) { r.set_path_prefix("/backups"); }, codes::InvalidArgument,
       "invalid backup path prefix: must be a relative path"},
      {"traversing prefix", [](auto& r) { r.set_path_prefix("backups/../x"); }, codes::InvalidArgument,
       "invalid backup path prefix: must be a clean relative path without traversal"},
  };
  for (const auto& c : cases) {
    BackupRepositoryRequest request = Backup();
    c.change(request);
    const size_t before = calls_->creates.size();
    Outcome got = outcome(client_->BackupRepository(ctx_, request));
    EXPECT_EQ(got.code, c.code) << c.name << ": " << got.message;
    if (!c.message.empty()) EXPECT_EQ(got.message, c.message) << c.name;
    EXPECT_EQ(calls_->creates.size(), before + (c.code == codes::OK ? 1 : 0)) << c.name;
  }
  ASSERT_FALSE(calls_->creates.empty());
  EXPECT_EQ(calls_->creates.front().BackupID, "20260101");
  EXPECT_EQ(calls_->creates.front().VanityRepository.storage_name(), "elsewhere");
}

TEST_P(BackupRPCTest, RestoreRequestChecksAndReferenceBackends) {
  ServeConfigured();
  const struct {
    std::string name;
    std::function<void(RestoreRepositoryRequest&)> change;
    codes::Code code;
    std::string messagePrefix;
    std::string backend;  // what the manager got; "-" for none
  } cases[] = {
      {"empty backup ID, no backend", [](auto&) {}, codes::OK, "", "-"},
      {"reftable", [](auto& r) { r.set_reference_backend(::ostrel::ReferenceBackend(2)); }, codes::OK, "",
       "reftable"},
      {"an undeclared backend", [](auto& r) { r.set_reference_backend(::ostrel::ReferenceBackend(7)); },
       codes::InvalidArgument, "restore repository: unknown reference backend", ""},
      {"unknown storage", [](auto& r) { *r.mutable_repository() = Repo("nope", "a.git"); }, codes::InvalidArgument,
       "restore repository: repository: ", ""},
      {"vanity without a relative path", [](auto& r) { *r.mutable_vanity_repository() = Repo("elsewhere", ""); },
       codes::InvalidArgument, "restore repository: vanity repository: ", ""},
      {"traversing prefix", [](auto& r) { r.set_path_prefix(".."); }, codes::InvalidArgument,
       "restore repository: invalid backup path prefix", ""},
  };
  for (const auto& c : cases) {
    RestoreRepositoryRequest request = Restore();
    c.change(request);
    const size_t before = calls_->restores.size();
    Outcome got = outcome(client_->RestoreRepository(ctx_, request));
    EXPECT_EQ(got.code, c.code) << c.name << ": " << got.message;
    EXPECT_TRUE(got.message.starts_with(c.messagePrefix)) << c.name << ": " << got.message;
    if (c.code != codes::OK) {
      EXPECT_EQ(calls_->restores.size(), before) << c.name;
      continue;
    }
    ASSERT_EQ(calls_->restores.size(), before + 1) << c.name;
    const auto& backend = calls_->restores.back().ReferenceBackend;
    EXPECT_EQ(backend ? backend->Name : "-", c.backend) << c.name;
  }
}

// A skipped backup or restore is FailedPrecondition with its own RPC's
// SkippedError; any other failure is Internal without it.
TEST_P(BackupRPCTest, ManagerAnswersAreMapped) {
  ServeConfigured();
  calls_->result = Errorf("manager: %w", backup::ErrSkipped);
  Outcome backup = outcome(client_->BackupRepository(ctx_, Backup()));
  EXPECT_EQ(backup.code, codes::FailedPrecondition);
  EXPECT_EQ(backup.message, "backup repository: manager: repository skipped");
  EXPECT_THAT(backup.details, ::testing::ElementsAre("ostrel.BackupRepositoryResponse.SkippedError"));
  Outcome restore = outcome(client_->RestoreRepository(ctx_, Restore()));
  EXPECT_EQ(restore.code, codes::FailedPrecondition);
  EXPECT_EQ(restore.message, "restore repository: manager: repository skipped");
  EXPECT_THAT(restore.details, ::testing::ElementsAre("ostrel.RestoreRepositoryResponse.SkippedError"));

  calls_->result = NewError("manager: bucket unreachable");
  backup = outcome(client_->BackupRepository(ctx_, Backup()));
  EXPECT_EQ(backup.code, codes::Internal);
  EXPECT_EQ(backup.message, "backup repository: manager: bucket unreachable");
  EXPECT_TRUE(backup.details.empty());
  restore = outcome(client_->RestoreRepository(ctx_, Restore()));
  EXPECT_EQ(restore.code, codes::Internal);
  EXPECT_EQ(restore.message, "restore repository: manager: bucket unreachable");
}

}  // namespace
}  // namespace ostrel::service::repository
