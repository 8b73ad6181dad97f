// Test support for code that works on repositories through the migration's
// repository handle: a handle over the storage locator and the command
// factory (as the server's repository handle works), and a storage with a
// command factory whose "mvcc" Git build is the stand-in of
// internal/git/mvcc/mvcctest, so that migrations, MVCC caches and Git's
// own fsck run for real.
//
// Thread safety: a Repo may be used from any thread; an Env by its test.
#ifndef OSTREL_INTERNAL_OSTREL_MVCC_MIGRATION_MIGRATIONTEST_MIGRATIONTEST_H_
#define OSTREL_INTERNAL_OSTREL_MVCC_MIGRATION_MIGRATIONTEST_MIGRATIONTEST_H_

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/git/gitcmd/factory.h"
#include "internal/git/mvcc/factory.h"
#include "internal/log/logger.h"
#include "internal/ostrel/config/config.h"
#include "internal/ostrel/mvcc/migration/repository.h"
#include "internal/ostrel/storage/storage.h"
#include "internal/testhelper/fs.h"
#include "shared.pb.h"

namespace ostrel::migration::migrationtest {

class Repo final : public Repository {
 public:
  Repo(std::shared_ptr<const storages::Locator> locator, std::shared_ptr<const gitcmd::CommandFactory> factory,
       ::ostrel::Repository message, log::Logger logger = log::Logger())
      : locator_(std::move(locator)), factory_(std::move(factory)), message_(std::move(message)),
        logger_(std::move(logger)) {}

  Result<std::shared_ptr<command::Command>> Exec(const Context& ctx, gitcmd::Command c,
                                                 std::vector<gitcmd::CmdOpt> opts = {}) override;
  Error ExecAndWait(const Context& ctx, gitcmd::Command c, std::vector<gitcmd::CmdOpt> opts = {}) override;
  Result<std::string> GitVersion(const Context& ctx) override { return factory_->GitVersion(ctx); }
  // Detected once per handle, as the server's handle does.
  Result<git::ObjectHash> ObjectHash(const Context& ctx) override;
  Result<git::ReferenceBackend> ReferenceBackend(const Context& ctx) override;

  Result<std::string> Path(const Context& ctx) override;
  Result<std::string> PathWithoutVerification(const Context& ctx) override;
  Result<std::string> InfoAlternatesPath(const Context& ctx) override;
  Result<TempRepository> NewTempRepository(const Context& ctx) override;

  std::vector<std::string> GetGitAlternateObjectDirectories() const override {
    return {message_.git_alternate_object_directories().begin(), message_.git_alternate_object_directories().end()};
  }
  std::string GetGitObjectDirectory() const override { return message_.git_object_directory(); }
  std::string GetWxProjectPath() const override { return message_.wx_project_path(); }
  std::string GetWxRepository() const override { return message_.wx_repository(); }
  std::string GetRelativePath() const override { return message_.relative_path(); }
  std::string GetStorageName() const override { return message_.storage_name(); }

 private:
  const std::shared_ptr<const storages::Locator> locator_;
  const std::shared_ptr<const gitcmd::CommandFactory> factory_;
  const ::ostrel::Repository message_;
  const log::Logger logger_;

  std::mutex mu_;  // guards the detected values
  std::optional<Result<git::ObjectHash>> hash_;
  std::optional<Result<git::ReferenceBackend>> backend_;
};

// The references of a repository, name -> value: an object ID, or
// "ref:<target>" for a symbolic reference. HEAD included.
using RefMap = std::map<std::string, std::string>;

// A storage "default" (and a second one, "other") in a temporary
// directory, with a locator, a command factory over the packed Git builds
// whose "mvcc" build is the stand-in, and an MVCC cache factory.
class Env {
 public:
  Env();

  // A handle of the repository rel of a storage.
  std::shared_ptr<Repo> Handle(const std::string& rel, const std::string& storage = "default") const;
  // The directory of rel.
  std::string Path(const std::string& rel, const std::string& storage = "default") const;

  // A new bare repository rel with the reference format ("files" or
  // "reftable"), two commits on main, a tag and a detached HEAD when
  // `detached`; some references packed, some loose. Its references.
  RefMap CreateRepository(const std::string& rel, const std::string& ref_format = "files",
                          const std::string& storage = "default");
  // CreateRepository, migrated to the "mvcc" backend.
  RefMap CreateMVCCRepository(const std::string& rel);
  // Points a reference at an object of the repository, with the master
  // build (refs on the files or reftable backend).
  void UpdateRef(const std::string& rel, const std::string& ref, const std::string& value) const;

  // The repository's references as its backend's Git build sees them (the
  // stand-in's store for "mvcc").
  RefMap References(const std::string& rel) const;
  // Git's fsck of the repository through the command factory: "" when it
  // succeeds, else its error and standard error.
  std::string Fsck(const std::string& rel) const;
  // The value of a key in the repository's config file; "" when unset.
  std::string ConfigValue(const std::string& rel, const std::string& key) const;

  testhelper::TempDir dir;
  config::Cfg cfg;
  std::shared_ptr<storages::Locator> locator;
  std::shared_ptr<gitcmd::ExecCommandFactory> git;
  std::shared_ptr<mvcc::CacheFactory> caches;
};

}  // namespace ostrel::migration::migrationtest

#endif  // OSTREL_INTERNAL_OSTREL_MVCC_MIGRATION_MIGRATIONTEST_MIGRATIONTEST_H_
