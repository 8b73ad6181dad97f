// The repository counter: how many repositories each storage holds, per
// first path component ("prefix"), exported as the gauge
// "ostrel_total_repositories_count" with the labels "path" (the storage's
// configured directory) and "prefix". One counting pass, started at
// start-up, walks every storage directory once; repository creation and
// removal keep the counts current through Increment and Decrement. Nothing
// is exported until the pass has ended.
//
// Changes made while the pass has not yet counted a directory are kept
// aside and settled against what the walk saw, so a repository created or
// removed meanwhile is counted exactly once, or not at all: after the pass
// the gauge is what lies on disk. A change whose caller reports it only
// after the walk has seen it and the directory has been settled is the one
// that can still be off by one.
//
// Prefix of a relative path: its second component when it begins with
// "@cluster" (the router's root), otherwise its first; at least one more
// component must follow, or the path is malformed and never counted.
//
// Thread safety: every method may be called from any thread; the pass runs
// on a thread of its own while RPCs call Increment and Decrement.
#ifndef OSTREL_INTERNAL_OSTREL_STORAGE_COUNTER_COUNTER_H_
#define OSTREL_INTERNAL_OSTREL_STORAGE_COUNTER_COUNTER_H_

#include <prometheus/collectable.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/log/logger.h"
#include "internal/ostrel/config/config.h"
#include "internal/ostrel/storage/storage.h"

namespace ostrel::counter {

// The prefix of a repository's relative path, or "malformed repository path
// %q".
Result<std::string> getPrefix(std::string_view relative_path);

class RepositoryCounter final : public ::prometheus::Collectable,
                                public std::enable_shared_from_this<RepositoryCounter> {
 public:
  explicit RepositoryCounter(const std::vector<config::Storage>& storages);

  // Every series once the pass has ended; nothing before.
  std::vector<::prometheus::MetricFamily> Collect() const override;

  // Runs CountRepositories on a new thread whose crash is caught and logged.
  void StartCountingRepositories(const Context& ctx, std::shared_ptr<const storages::Locator> locator,
                                 const log::Logger& logger);
  // The counting pass, on the calling thread: walks every distinct storage
  // directory once (failures are logged), adds what it found to the gauge
  // and makes the gauge visible. The end of ctx ends the walks early.
  void CountRepositories(const Context& ctx, const storages::Locator& locator, const log::Logger& logger);

  // A repository was created, or removed; malformed paths and unknown
  // storages are ignored.
  void Increment(const storages::Repository& repo) { Change(repo, +1); }
  void Decrement(const storages::Repository& repo) { Change(repo, -1); }

  // Drops every series of the storage's directory.
  void DeleteStorage(std::string_view storage_name);

 private:
  // What happened to one repository while its directory was not yet counted.
  struct Pending {
    std::string prefix;
    bool exists = false;  // as the last change left it
  };
  // Changes to one directory not yet settled against its walk, by relative
  // path.
  using Journal = std::map<std::string, Pending, std::less<>>;

  void Change(const storages::Repository& repo, int delta);
  ::prometheus::Gauge& Series(const std::string& dir, const std::string& prefix);  // mu_ held
  // Adds the walk's counts to dir's series, corrected by the changes made
  // meanwhile; found holds the hashes of the relative paths the walk saw.
  void Settle(const std::string& dir, const std::map<std::string, int64_t>& counts, std::vector<uint64_t> found);

  const std::map<std::string, std::string, std::less<>> storage_name_to_path_;
  std::atomic<bool> suppress_metric_{true};

  mutable std::mutex mu_;
  ::prometheus::Family<::prometheus::Gauge> repos_total_;
  std::map<std::pair<std::string, std::string>, ::prometheus::Gauge*> series_;  // by (path, prefix)
  std::map<std::string, Journal, std::less<>> unsettled_;                       // by directory
};

std::shared_ptr<RepositoryCounter> NewRepositoryCounter(const std::vector<config::Storage>& storages);

}  // namespace ostrel::counter

#endif  // OSTREL_INTERNAL_OSTREL_STORAGE_COUNTER_COUNTER_H_
