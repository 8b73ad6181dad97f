#include "internal/cache/cache.h"

#include <errno.h>
#include <unistd.h>

#include <cstdio>

#include "internal/base/filepath.h"
#include "internal/base/io.h"
#include "internal/base/os.h"
#include "internal/helper/text/text.h"
#include "internal/safe/file_writer.h"

namespace ostrel::cache {

namespace {

Error RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return SyscallError("remove " + path, errno);
  return Error();
}

}  // namespace

// The lease StartLease hands out.
class lease final : public LeaseEnder {  // NOLINT: the name its users know.
 public:
  lease(std::string pending_path, Repository repo, std::shared_ptr<const DiskCache> cache)
      : pendingPath(std::move(pending_path)), repo(std::move(repo)), cache_(std::move(cache)) {}

  // Writes the new generation while the lease is still open, so no key can
  // be made without the lease and without the new generation. When that
  // fails the pending file stays: it stops blocking the cache after an hour,
  // and as "latest" is gone by then, the next lookup starts a generation.
  Error EndLease(const Context& ctx) override {
    if (Result<std::string> id = cache_->updateLatest(ctx, repo); !id) return id.error();
    if (Error err = RemoveFile(pendingPath)) {
      if (os::IsNotExist(err)) return cache_->countErr(ErrMissingLeaseFile);
      return err;
    }
    return Error();
  }

 private:
  const std::string pendingPath;
  const Repository repo;
  const std::shared_ptr<const DiskCache> cache_;
};

DiskCache::DiskCache(std::vector<config::Storage> storages, std::shared_ptr<const storages::Locator> locator,
                     log::Logger logger)
    : storages_(std::move(storages)),
      locator_(std::move(locator)),
      logger_(std::move(logger)),
      errTotal(std::make_unique<::prometheus::Family<::prometheus::Counter>>(
          "ostrel_diskcache_errors_total", "Total number of errors encountered by disk cache",
          ::prometheus::Labels{})) {}

std::shared_ptr<DiskCache> New(const config::Cfg& cfg, std::shared_ptr<const storages::Locator> locator,
                               log::Logger logger) {
  return std::make_shared<DiskCache>(cfg.storage, std::move(locator), std::move(logger));
}

std::vector<::prometheus::MetricFamily> DiskCache::Collect() const { return errTotal->Collect(); }

Error DiskCache::countErr(const Error& err) const {
  if (Is(err, ErrMissingLeaseFile)) errTotal->Add({{"error", "ErrMissingLeaseFile"}}).Increment();
  return err;
}

Result<std::string> DiskCache::getRepoStatePath(const Context& ctx, const Repository& repo) const {
  const std::string shown = repo.ShortDebugString();
  Result<std::string> root = locator_->GetStorageByName(ctx, repo.storage_name());
  if (!root) return std::unexpected(RepoStatePathError(Sprintf("getRepoStatePath: storage not found for %v", shown)));
  Result<std::string> state_dir = locator_->StateDir(repo.storage_name());
  if (!state_dir) {
    return std::unexpected(RepoStatePathError(Sprintf("getRepoStatePath: state dir not found for %v", shown)));
  }
  if (repo.relative_path().empty()) {
    return std::unexpected(RepoStatePathError(Sprintf("getRepoStatePath: relative path missing from %+v", shown)));
  }
  if (Result<std::string> valid = storages::ValidateRelativePath(filepath::Clean(*root), repo.relative_path());
      !valid) {
    return std::unexpected(RepoStatePathError(Sprintf("getRepoStatePath: %s", valid.error().Message()), valid.error()));
  }
  return filepath::Join(*state_dir, repo.relative_path());
}

Result<std::string> DiskCache::updateLatest(const Context& ctx, const Repository& repo) const {
  Result<std::string> state_dir = getRepoStatePath(ctx, repo);
  if (!state_dir) return state_dir;
  if (Error err = os::MkdirAll(*state_dir, 0700)) return std::unexpected(err);

  Result<std::unique_ptr<safe::FileWriter>> writer = safe::NewFileWriter(filepath::Join(*state_dir, "latest"));
  if (!writer) return std::unexpected(writer.error());
  Result<std::string> id = text::RandomUUID();
  if (!id) return std::unexpected(id.error());
  if (id->empty()) return std::unexpected(ErrInvalidUUID);
  Error err = (*writer)->Write(*id);
  if (!err) err = (*writer)->Commit(ctx);
  if (err) {
    // A failed commit has removed the new version already; otherwise drop it.
    (void)(*writer)->Close();
    return std::unexpected(err);
  }

  logger_.WithField("diskcache", *id).InfoContext(ctx, "diskcache state change");
  return id;
}

Result<std::unique_ptr<LeaseEnder>> DiskCache::StartLease(const Context& ctx, const storages::Repository& repo) {
  Repository msg = storages::ToMessage(repo);
  Result<std::string> state_dir = getRepoStatePath(ctx, msg);
  if (!state_dir) return std::unexpected(state_dir.error());

  if (Error err = RemoveFile(filepath::Join(*state_dir, "latest")); err && !os::IsNotExist(err)) {
    return std::unexpected(err);
  }

  const std::string pending_dir = filepath::Join(*state_dir, "pending");
  Result<std::pair<int, std::string>> pending = [&]() -> Result<std::pair<int, std::string>> {
    if (Error err = os::MkdirAll(pending_dir, 0700)) return std::unexpected(err);
    return os::CreateTemp(pending_dir, "");
  }();
  if (!pending) return std::unexpected(Errorf("creating pending lease failed: %w", pending.error()));
  if (::close(pending->first) != 0) return std::unexpected(SyscallError("close " + pending->second, errno));

  return std::make_unique<lease>(pending->second, std::move(msg), shared_from_this());
}

}  // namespace ostrel::cache
