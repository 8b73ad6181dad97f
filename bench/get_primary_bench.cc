// Per-repository primaries of 10,000 repositories of three up-to-date
// replicas each, all healthy, so that no call elects: the elector's
// GetPrimary (through the database pool) against the same statement sent
// with bare libpq on one connection, on a throw-away cluster. Each round
// asks for 1,000 repositories drawn from a fresh shuffle, once each way
// (a call takes milliseconds: the view of valid primaries is computed
// for it); the ratio
// of the rates (elector over bare libpq) is printed as median and range,
// with both rates.
//
//   get_primary_bench [rounds]
#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench/summary.h"
#include "internal/kestrane/datastore/wxsql/wxsql.h"
#include "internal/kestrane/kestranetest/kestranetest.h"
#include "internal/kestrane/nodes/per_repository_elector.h"
#include "internal/log/logger.h"

namespace {

namespace nodes = ostrel::kestrane::nodes;

constexpr int kRepositories = 10000;
constexpr int kCalls = 1000;

double ElectorRate(const nodes::PerRepositoryElector& elector, const std::vector<int64_t>& order) {
  const ostrel::Context ctx;
  return ostrel::bench::PerSecond(order.size(), [&](size_t i) {
    auto got = elector.GetPrimary(ctx, "vs", order[i]);
    if (!got || *got != "s1") std::abort();
  });
}

double LibpqRate(PGconn* conn, const std::vector<int64_t>& order) {
  const std::string statement(nodes::GetPrimaryStatement());
  return ostrel::bench::PerSecond(order.size(), [&](size_t i) {
    const std::string param = std::to_string(order[i]);
    const char* values[] = {param.c_str()};
    PGresult* res = PQexecParams(conn, statement.c_str(), 1, nullptr, values, nullptr, nullptr, 0);
    if (PQresultStatus(res) != PGRES_TUPLES_OK || PQntuples(res) != 1 || std::string(PQgetvalue(res, 0, 0)) != "s1") {
      std::fprintf(stderr, "libpq: %s\n", PQresultErrorMessage(res));
      std::abort();
    }
    PQclear(res);
  });
}

void Print(const char* what, std::vector<double> v) {
  const auto s = ostrel::bench::Summarize(std::move(v));
  std::printf("%-28s median %12.2f (range %.2f-%.2f)\n", what, s.median, s.low, s.high);
}

bool Exec(ostrel::kestrane::wxsql::DB& db, const std::string& query) {
  auto res = db.ExecContext(ostrel::Context(), query);
  if (!res) std::fprintf(stderr, "%s: %s\n", query.c_str(), res.error().Message().c_str());
  return res.has_value();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  auto cluster = ostrel::kestrane::kestranetest::StartCluster();
  if (cluster == nullptr) return 1;
  auto database = std::make_unique<ostrel::kestrane::kestranetest::Database>(true, cluster.get());
  auto db = database->Open();
  // Seen far into the future, so that the storages stay healthy for the
  // whole run without a health manager.
  if (!Exec(*db, "INSERT INTO node_status (kestrane_name, shard_name, node_name, last_contact_attempt_at, "
                 "last_seen_active_at) SELECT 'bench', 'vs', s, NOW() + INTERVAL '1 day', NOW() + INTERVAL '1 day' "
                 "FROM unnest(ARRAY['s1', 's2', 's3']) AS s") ||
      !Exec(*db, "INSERT INTO repositories (repository_id, virtual_storage, relative_path, replica_path, generation, "
                 "\"primary\") SELECT i, 'vs', 'r' || i || '.git', '@r' || i || '.git', 1, 's1' "
                 "FROM generate_series(1, " + std::to_string(kRepositories) + ") AS i") ||
      !Exec(*db, "INSERT INTO storage_repositories (repository_id, virtual_storage, relative_path, storage, generation) "
                 "SELECT i, 'vs', 'r' || i || '.git', s, 1 FROM generate_series(1, " +
                     std::to_string(kRepositories) + ") AS i, unnest(ARRAY['s1', 's2', 's3']) AS s") ||
      !Exec(*db, "ANALYZE")) {
    return 1;
  }

  std::string conninfo = ostrel::kestrane::wxsql::DSN(database->Config(), false);
  // libpq does not know the last field, which only this project's opener reads.
  conninfo = conninfo.substr(0, conninfo.rfind(" default_query_exec_mode="));
  PGconn* conn = PQconnectdb(conninfo.c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    std::fprintf(stderr, "libpq: %s\n", PQerrorMessage(conn));
    return 1;
  }

  nodes::PerRepositoryElector elector(ostrel::log::Logger(), db);
  std::vector<int64_t> order;
  for (int64_t i = 1; i <= kRepositories; ++i) order.push_back(i);
  std::mt19937 rng(1);
  std::shuffle(order.begin(), order.end(), rng);
  const std::vector<int64_t> warm(order.begin(), order.begin() + kCalls / 5);
  // Warms the pool and the server's caches.
  std::fprintf(stderr, "warm-up: elector %.1f calls/s, bare libpq %.1f calls/s\n", ElectorRate(elector, warm),
               LibpqRate(conn, warm));
  std::vector<double> ratios, elector_rates, libpq_rates;
  for (int round = 0; round < rounds; ++round) {
    std::shuffle(order.begin(), order.end(), rng);
    const std::vector<int64_t> sample(order.begin(), order.begin() + kCalls);
    const double e = ElectorRate(elector, sample);
    const double l = LibpqRate(conn, sample);
    elector_rates.push_back(e);
    libpq_rates.push_back(l);
    ratios.push_back(e / l);
  }
  std::printf("%d rounds: GetPrimary of %d of %d repositories (3 replicas, no election) each way\n", rounds,
              kCalls, kRepositories);
  Print("elector calls/s", elector_rates);
  Print("bare libpq calls/s", libpq_rates);
  Print("elector/libpq", ratios);
  PQfinish(conn);
  db->Close();
  database.reset();
  return 0;
}
