/*
 * Combines one walk of each configured directory with live changes into a Prometheus gauge. The
 * constructor opens a journal per directory; Change writes to it while it exists and to the gauge
 * afterwards. CountRepositories collects the walk's results in locals, without holding mu_, and
 * passes them to Settle, which merges them with the journal and closes it in one locked step. mu_
 * guards series_ and unsettled_, whereas the name map is const and is read without it.
 */
#include "internal/ostrel/storage/counter/counter.h"

#include <prometheus/metric_family.h>

#include <algorithm>
#include <chrono>
#include <functional>

#include "internal/base/filepath.h"
#include "internal/base/format.h"
#include "internal/dontpanic/dontpanic.h"
#include "internal/ostrel/storage/walk/walk.h"

namespace ostrel::counter {

namespace {

// When a storage name is configured twice, emplace keeps the first path. The transparent
// comparator allows lookups by string_view.
std::map<std::string, std::string, std::less<>> StorageMap(const std::vector<config::Storage>& storages) {
  std::map<std::string, std::string, std::less<>> out;
  for (const auto& s : storages) out.emplace(s.name, s.path);
  return out;
}

uint64_t PathHash(std::string_view rel) { return std::hash<std::string_view>{}(rel); }

int64_t MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// Splits off at most want + 1 components, enough to prove that something follows the prefix.
// "@cluster/pools/ab/cd" has want = 2, stops at three parts and yields parts[1], "pools"; "x.git"
// gives one part where two are needed and is malformed.
Result<std::string> getPrefix(std::string_view relative_path) {
  const size_t want = relative_path.starts_with("@cluster") ? 2 : 1;
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t slash = relative_path.find('/', start);
    parts.push_back(relative_path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos || parts.size() > want) break;
    start = slash + 1;
  }
  if (parts.size() <= want) return std::unexpected(Errorf("malformed repository path %q", relative_path));
  return std::string(parts[want - 1]);
}

RepositoryCounter::RepositoryCounter(const std::vector<config::Storage>& storages)
    : storage_name_to_path_(StorageMap(storages)),
      repos_total_("ostrel_total_repositories_count",
                   "Gauge of number of repositories by storage path and repository prefix", {}) {
  // Until its walk is settled, a directory keeps its changes aside.
  for (const auto& [name, dir] : storage_name_to_path_) unsettled_[dir];
}

std::vector<::prometheus::MetricFamily> RepositoryCounter::Collect() const {
  if (suppress_metric_.load()) return {};
  std::lock_guard lock(mu_);
  if (series_.empty()) return {};
  return repos_total_.Collect();
}

::prometheus::Gauge& RepositoryCounter::Series(const std::string& dir, const std::string& prefix) {
  // The placeholder is replaced at once, so a null gauge is not left behind in the map under the
  // lock.
  auto [it, inserted] = series_.try_emplace({dir, prefix}, nullptr);
  if (inserted) it->second = &repos_total_.Add({{"path", dir}, {"prefix", prefix}});
  return *it->second;
}

void RepositoryCounter::Change(const storages::Repository& repo, int delta) {
  // The cleaned path keys the journal and is later hashed against the walk's paths, so different
  // spellings of one path must become the same string here.
  const std::string rel = filepath::Clean(repo.GetRelativePath());
  auto prefix = getPrefix(rel);
  if (!prefix) return;
  auto path = storage_name_to_path_.find(repo.GetStorageName());
  if (path == storage_name_to_path_.end()) return;
  const std::string& dir = path->second;

  std::lock_guard lock(mu_);
  if (auto journal = unsettled_.find(dir); journal != unsettled_.end()) {
    Pending& pending = journal->second[rel];
    pending.prefix = std::move(*prefix);
    // Only the latest state is kept, not a sum: a create followed by a remove leaves exists =
    // false.
    pending.exists = delta > 0;
    return;
  }
  Series(dir, *prefix).Increment(delta);
}

void RepositoryCounter::Settle(const std::string& dir, const std::map<std::string, int64_t>& counts,
                               std::vector<uint64_t> found) {
  std::sort(found.begin(), found.end());
  std::lock_guard lock(mu_);
  std::map<std::string, int64_t> total = counts;
  if (auto journal = unsettled_.find(dir); journal != unsettled_.end()) {
    // The walk saw each changed repository either before or after its last
    // change; what counts is the state the last change left.
    for (const auto& [rel, pending] : journal->second) {
      const bool seen = std::binary_search(found.begin(), found.end(), PathHash(rel));
      // Created behind the walk gives 1 - 0 = +1, removed after being seen 0 - 1 = -1, and created
      // in time to be seen 1 - 1 = 0. Even a correction of 0 enters the prefix in total, so its
      // series appears.
      total[pending.prefix] += static_cast<int64_t>(pending.exists) - static_cast<int64_t>(seen);
    }
    // From here on Change updates the gauge directly. Erasing under the same lock as the merge
    // leaves no gap in which a change could be lost or counted twice.
    unsettled_.erase(journal);
  }
  for (const auto& [prefix, n] : total) Series(dir, prefix).Increment(static_cast<double>(n));
}

void RepositoryCounter::CountRepositories(const Context& ctx, const storages::Locator& locator,
                                          const log::Logger& logger) {
  struct Reveal {
    std::atomic<bool>& suppress;
    // Runs on every way out of the function, after the final log line.
    ~Reveal() { suppress.store(false); }
  } reveal{suppress_metric_};

  // One storage name per distinct directory.
  std::map<std::string, std::string> dirs;
  for (const auto& [name, dir] : storage_name_to_path_) dirs.try_emplace(dir, name);

  logger.Info("counting repositories");
  const auto start = std::chrono::steady_clock::now();
  for (const auto& [dir, name] : dirs) {
    const log::Logger dir_logger = logger.WithField("storage_path", dir);
    dir_logger.Info("starting to count repositories");
    const auto dir_start = std::chrono::steady_clock::now();

    std::map<std::string, int64_t> counts;
    std::vector<uint64_t> found;
    const Error err = walk::FindRepositories(ctx, locator, name, [&](std::string_view rel, const struct stat&) {
      auto prefix = getPrefix(rel);
      if (!prefix) {
        dir_logger.WithError(prefix.error()).Warn("counting repositories failed due to malformed path");
        // An empty error lets the walk go on past the malformed path.
        return Error();
      }
      ++counts[*prefix];
      found.push_back(PathHash(rel));
      return Error();
    });
    if (err) dir_logger.WithError(err).Error("failed to count repositories");
    // Settled even after a failed walk, with the partial counts; otherwise the journal would stay
    // open and later changes would never reach the gauge.
    Settle(dir, counts, std::move(found));
    dir_logger.WithField("counting_duration_ms", MillisecondsSince(dir_start)).Info("completed counting repositories");
  }
  logger.WithField("counting_duration", MillisecondsSince(start)).Info("completed counting all repositories");
}

void RepositoryCounter::StartCountingRepositories(const Context& ctx, std::shared_ptr<const storages::Locator> locator,
                                                  const log::Logger& logger) {
  // The captured self keeps the counter alive until the thread is done. shared_from_this needs a
  // shared_ptr owner, which NewRepositoryCounter provides.
  dontpanic::Go(logger, [self = shared_from_this(), ctx, locator = std::move(locator), logger] {
    self->CountRepositories(ctx, *locator, logger);
  });
}

void RepositoryCounter::DeleteStorage(std::string_view storage_name) {
  auto path = storage_name_to_path_.find(storage_name);
  if (path == storage_name_to_path_.end()) return;
  std::lock_guard lock(mu_);
  for (auto it = series_.begin(); it != series_.end();) {
    // Series are matched by directory, so names sharing one lose them together.
    if (it->first.first == path->second) {
      repos_total_.Remove(it->second);
      it = series_.erase(it);
    } else {
      ++it;
    }
  }
  // The emptied journal stays registered, so further changes are still kept aside until Settle.
  if (auto journal = unsettled_.find(path->second); journal != unsettled_.end()) journal->second.clear();
}

std::shared_ptr<RepositoryCounter> NewRepositoryCounter(const std::vector<config::Storage>& storages) {
  return std::make_shared<RepositoryCounter>(storages);
}

}  // namespace ostrel::counter
