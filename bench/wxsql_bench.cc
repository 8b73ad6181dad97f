// One-row selects through the router's PostgreSQL layer (the pool, a
// statement with a bound parameter, scanning the value) against bare libpq
// (PQexecParams on one connection and PQgetvalue), on a throw-away cluster
// started for the run. Rounds alternate between the two; each round's
// ratio is the bare time over the layer's time (so 1 means as fast), and
// the median and range of the ratios are printed, for statements under a
// context that can be cancelled (as the stores run them) and under the
// background context.
//
//   wxsql_bench [selects per round] [rounds]
#include <libpq-fe.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/summary.h"
#include "internal/kestrane/datastore/wxsql/wxsql.h"
#include "internal/kestrane/kestranetest/kestranetest.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace wxsql = ostrel::kestrane::wxsql;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double Bare(PGconn* conn, int selects) {
  const auto start = Clock::now();
  for (int i = 0; i < selects; ++i) {
    const std::string arg = std::to_string(i);
    const char* values[] = {arg.c_str()};
    PGresult* r = PQexecParams(conn, "SELECT $1::BIGINT", 1, nullptr, values, nullptr, nullptr, 0);
    if (PQresultStatus(r) != PGRES_TUPLES_OK || std::strtoll(PQgetvalue(r, 0, 0), nullptr, 10) != i) std::abort();
    PQclear(r);
  }
  return Seconds(Clock::now() - start);
}

double Layer(wxsql::DB& db, const ostrel::Context& ctx, int selects) {
  const auto start = Clock::now();
  for (int i = 0; i < selects; ++i) {
    int64_t got = -1;
    if (db.QueryRowContext(ctx, "SELECT $1::BIGINT", {int64_t{i}}).Scan(&got) || got != i) std::abort();
  }
  return Seconds(Clock::now() - start);
}

void Print(const char* what, std::vector<double> ratios) {
  const auto s = ostrel::bench::Summarize(std::move(ratios));
  std::printf("%-32s bare/layer median %.3f (range %.3f-%.3f)\n", what, s.median, s.low, s.high);
}

}  // namespace

int main(int argc, char** argv) {
  const int selects = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 10;
  auto cluster = ostrel::kestrane::kestranetest::StartCluster();
  if (cluster == nullptr) return 1;
  const std::string conninfo = wxsql::LibpqConnString(wxsql::DSN(cluster->Config("postgres"), false));
  PGconn* bare = PQconnectdb(conninfo.c_str());
  if (PQstatus(bare) != CONNECTION_OK) return 1;
  auto db = wxsql::DB::Open(conninfo);
  auto [cancellable, cancel] = ostrel::WithCancel(ostrel::Context::Background());
  const ostrel::Context background;

  // Warm up: connections, the server's caches.
  Bare(bare, 1000);
  Layer(*db, cancellable, 1000);

  std::vector<double> with_ctx, without_ctx;
  for (int round = 0; round < rounds; ++round) {
    const double b1 = Bare(bare, selects);
    const double l1 = Layer(*db, cancellable, selects);
    const double l2 = Layer(*db, background, selects);
    const double b2 = Bare(bare, selects);
    with_ctx.push_back(b1 / l1);
    without_ctx.push_back(b2 / l2);
  }
  std::printf("%d rounds of %d one-row selects each\n", rounds, selects);
  Print("cancellable context", with_ctx);
  Print("background context", without_ctx);
  cancel();
  PQfinish(bare);
  db->Close();
  return 0;
}
