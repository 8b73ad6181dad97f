// Consistent storages of 10,000 repositories from the caching getter (its
// caches warm) against the PostgreSQL repository store's own query, on a
// throw-away cluster. Each round makes 100,000 cached lookups over the
// repositories in a shuffled order and one store query per repository;
// the ratio of the rounds (cached lookups per second over store queries
// per second) is printed as median and range, with both rates.
//
//   consistent_storages_cache_bench [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench/summary.h"
#include "internal/kestrane/datastore/consistent_storages_cache.h"
#include "internal/kestrane/datastore/repository_store.h"
#include "internal/kestrane/kestranetest/kestranetest.h"
#include "internal/log/logger.h"

namespace {

namespace datastore = ostrel::kestrane::datastore;

constexpr int kRepositories = 10000;
constexpr int kLookups = 100000;

// Asks getter for each path of order in turn, `count` times in all; the
// calls per second.
double Rate(const datastore::ConsistentStoragesGetter& getter, const std::vector<std::string>& order, int count) {
  const ostrel::Context ctx;
  return ostrel::bench::PerSecond(count, [&](size_t i) {
    auto got = getter.GetConsistentStorages(ctx, "vs", order[i % order.size()]);
    if (!got || got->Storages.Len() != 2) std::abort();
  });
}

void Print(const char* what, std::vector<double> v) {
  const auto s = ostrel::bench::Summarize(std::move(v));
  std::printf("%-28s median %12.1f (range %.1f-%.1f)\n", what, s.median, s.low, s.high);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  auto cluster = ostrel::kestrane::kestranetest::StartCluster();
  if (cluster == nullptr) return 1;
  auto database = std::make_unique<ostrel::kestrane::kestranetest::Database>(true, cluster.get());
  auto db = database->Open();
  auto store = datastore::NewPostgresRepositoryStore(db, {{"vs", {"s1", "s2", "s3"}}});
  const ostrel::Context ctx;
  std::vector<std::string> paths;
  for (int i = 1; i <= kRepositories; ++i) {
    paths.push_back("@hashed/" + std::to_string(i) + ".git");
    if (ostrel::Error err = store->CreateRepository(ctx, i, "vs", paths.back(), "replica-" + std::to_string(i), "s1",
                                                    {"s2"}, {"s3"}, true, true)) {
      std::fprintf(stderr, "creating repositories: %s\n", err.Message().c_str());
      return 1;
    }
  }
  auto cache = datastore::NewCachingConsistentStoragesGetter(ostrel::log::Logger(), store, {"vs"});
  if (!cache) return 1;
  (*cache)->Connected();

  std::mt19937 rng(1);
  std::vector<std::string> order = paths;
  std::vector<double> ratios, cached_rates, store_rates;
  Rate(**cache, order, kRepositories);  // populates
  for (int round = 0; round < rounds; ++round) {
    std::shuffle(order.begin(), order.end(), rng);
    const double cached = Rate(**cache, order, kLookups);
    const double direct = Rate(*store, order, kRepositories);
    cached_rates.push_back(cached);
    store_rates.push_back(direct);
    ratios.push_back(cached / direct);
  }
  std::printf("%d rounds: %d cached lookups and %d store queries over %d repositories each\n", rounds, kLookups,
              kRepositories, kRepositories);
  Print("cached lookups/s", cached_rates);
  Print("store queries/s", store_rates);
  Print("cached/store", ratios);
  db->Close();
  database.reset();
  return 0;
}
