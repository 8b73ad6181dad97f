/*
 * Runs PostgreSQL clusters through a shell script and hands out throwaway databases and server
 * processes to tests. A cluster is known by its state file, which the script is given and from
 * which the socket directory is read. A migrated Database first makes sure the template exists,
 * then copies it under a unique name and drops the copy at the end. Setup failures are recorded as
 * test failures, since constructors cannot return an error.
 */
#include "internal/kestrane/kestranetest/kestranetest.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "internal/base/format.h"
#include "internal/base/os.h"
#include "internal/kestrane/datastore/migrations/migrations.h"
#include "internal/kestrane/datastore/wxsql/migrate.h"

namespace ostrel::kestrane::kestranetest {
namespace {

constexpr char kTemplate[] = "kestrane_template";
// The advisory lock key under which the first test builds the template.
constexpr int64_t kTemplateLock = 0x6b657374;

// The single quotes keep a path with spaces as one shell word. Any nonzero result, also -1 when no
// shell could be started, becomes an error that shows the command.
Error RunScript(const std::string& command, const std::string& state) {
  const std::string line = Sprintf("'%s' %s '%s'", OSTREL_PGCLUSTER_SCRIPT, command, state);
  const int rc = std::system(line.c_str());
  if (rc != 0) return Errorf("%s: exit status %d", line, rc);
  return nullptr;
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// A name no other test of the run uses.
std::string UniqueName() {
  static std::atomic<int> counter{0};
  // The process id separates test binaries running at once, the counter the databases within one,
  // and the time a later process that reuses the id. The result needs no quoting in SQL.
  return Sprintf("test_%d_%d_%d", ::getpid(), counter++, ::time(nullptr) % 100000);
}

// Builds the migrated template once per cluster.
Error EnsureTemplate(const Cluster& cluster) {
  auto admin = cluster.Open("postgres");
  const Context ctx = Context::Background();
  // Advisory locks are local to a database, so every builder has to take this one while connected
  // to "postgres".
  auto tx = admin->BeginTx(ctx);
  if (!tx) return tx.error();
  // A transaction-level lock: the first test builds, the others wait.
  if (auto r = (*tx)->ExecContext(ctx, "SELECT pg_advisory_xact_lock($1)", {kTemplateLock}); !r) return r.error();
  // Asked only once the lock is held, so a test that waited sees the template its predecessor
  // finished.
  int64_t exists = 0;
  if (Error err = (*tx)->QueryRowContext(ctx, "SELECT COUNT(*) FROM pg_database WHERE datname = $1", {kTemplate})
                      .Scan(&exists)) {
    return err;
  }
  if (exists == 0) {
    // The template is built under another name and renamed last, so its final name never stands
    // for a half-migrated database. Leftovers of a failed build are dropped first.
    const std::string building = std::string(kTemplate) + "_building";
    (void)admin->ExecContext(ctx, "DROP DATABASE IF EXISTS " + building);
    // Runs through the pool and not the transaction, because PostgreSQL refuses CREATE DATABASE
    // inside one. The transaction's own connection just holds the lock meanwhile.
    if (auto r = admin->ExecContext(ctx, "CREATE DATABASE " + building); !r) return r.error();
    {
      auto db = cluster.Open(building);
      auto applied = wxsql::MigrateSome(migrations::All().back(), *db, false);
      // PostgreSQL does not rename a database that has sessions, so the pool must be closed first.
      db->Close();
      if (!applied) return applied.error();
    }
    if (auto r = admin->ExecContext(ctx, Sprintf("ALTER DATABASE %s RENAME TO %s", building, kTemplate)); !r) {
      return r.error();
    }
  }
  // The commit releases the lock. On the early returns the dropped transaction rolls back, which
  // releases it as well.
  return (*tx)->Commit();
}

}  // namespace

Cluster::Cluster(std::string state, bool owned) : state_(std::move(state)), owned_(owned) {
  // The script must have written the state file by now. If it cannot be read, dir_ stays empty,
  // which Shared takes as "no cluster".
  auto dir = os::ReadFile(state_);
  if (dir) dir_ = Trim(*dir);
}

Cluster::~Cluster() {
  if (owned_) (void)RunScript("stop", state_);
}

std::unique_ptr<Cluster> StartCluster() {
  static std::atomic<int> counter{0};
  // Process id and counter give every private cluster a state file of its own.
  const std::string state = Sprintf("/tmp/kestrane-pg-state.%d.%d", ::getpid(), counter++);
  if (Error err = RunScript("start", state)) {
    ADD_FAILURE() << "starting PostgreSQL: " << err.Message();
    return nullptr;
  }
  return std::unique_ptr<Cluster>(new Cluster(state, true));
}

Cluster& Cluster::Shared() {
  // Initialised once, even when several threads call at the same time; later calls return the same
  // cluster.
  static Cluster* shared = [] {
    // The run's cluster when CTest started one and it is still there.
    Cluster* c = new Cluster(OSTREL_PGCLUSTER_STATE, false);
    // A state file can outlive its server, so the socket file is checked too. This object is never
    // deleted, and as it is not owned there is nothing to stop.
    if (!c->dir_.empty() && ::access((c->dir_ + "/.s.PGSQL.5432").c_str(), F_OK) == 0) return c;
    delete c;
    // Otherwise one of this process, stopped at exit.
    static std::unique_ptr<Cluster> own = StartCluster();
    // The caller gets a reference, so without a cluster there is nothing to return.
    if (own == nullptr) std::abort();
    return own.get();
  }();
  return *shared;
}

config::DB Cluster::Config(const std::string& dbname) const {
  config::DB db;
  // A directory as host makes libpq use a Unix socket; the port then only selects the file name,
  // .s.PGSQL.5432.
  db.host = dir_;
  db.port = 5432;
  db.user = "postgres";
  db.dbname = dbname;
  db.sslmode = "disable";
  return db;
}

std::shared_ptr<wxsql::DB> Cluster::Open(const std::string& dbname) const {
  return wxsql::DB::Open(wxsql::LibpqConnString(wxsql::DSN(Config(dbname), false)));
}

Error Cluster::Restart() const { return RunScript("restart", state_); }
Error Cluster::StopServer() const { return RunScript("halt", state_); }
Error Cluster::StartServer() const { return RunScript("resume", state_); }

Database::Database(bool migrated, Cluster* cluster)
    : cluster_(cluster != nullptr ? cluster : &Cluster::Shared()), name_(UniqueName()) {
  if (migrated) {
    if (Error err = EnsureTemplate(*cluster_)) {
      ADD_FAILURE() << "building the template database: " << err.Message();
      return;
    }
  }
  auto admin = cluster_->Open("postgres");
  // Database names cannot be sent as parameters, so they are put into the text; both come from
  // this file.
  const std::string create =
      migrated ? Sprintf("CREATE DATABASE %s TEMPLATE %s", name_, kTemplate) : "CREATE DATABASE " + name_;
  if (auto r = admin->ExecContext(Context::Background(), create); !r) {
    ADD_FAILURE() << create << ": " << r.error().Message();
  }
}

Database::~Database() {
  // FORCE ends sessions that pools still hold, which would otherwise block the drop. IF EXISTS
  // covers a constructor that failed early. A private cluster must outlive its databases.
  auto admin = cluster_->Open("postgres");
  (void)admin->ExecContext(Context::Background(), Sprintf("DROP DATABASE IF EXISTS %s WITH (FORCE)", name_));
}

OstrelNodes::OstrelNodes(OstrelNodesOptions opts) : tcp_(opts.tcp) {
  // Names count from 1 but indexes from 0: for i = 2 the storage is "ostrel-2", the token
  // tokens.at(1) and the file PoolMetadataPath(1), "pools-2.sqlite". A tokens list shorter than
  // count makes at() throw.
  for (int i = 1; i <= opts.count; ++i) {
    servers_.push_back(std::make_unique<testhelper::OstrelProcess>(testhelper::OstrelOptions{
        .binary = OSTREL_BINARY,
        .bin_dir = OSTREL_BIN_DIR,
        .wendex_url = opts.wendex_url,
        .extra_config = opts.pool_metadata
                            ? Sprintf("[pool_metadata]\ndatabase_path = %q\n", PoolMetadataPath(i - 1))
                            : std::string(),
        .storage_name = Sprintf("ostrel-%d", i),
        .token = opts.tokens.empty() ? opts.token : opts.tokens.at(i - 1),
        .tcp = opts.tcp,
    }));
  }
}

std::string OstrelNodes::PoolMetadataPath(size_t i) const {
  return dir_.Join(Sprintf("pools-%d.sqlite", i + 1));
}

config::VirtualStorage OstrelNodes::VirtualStorage(const std::string& name) const {
  config::VirtualStorage vs{.name = name};
  // Nodes keep the order of the servers, so node i describes the server at index i.
  for (const auto& server : servers_) {
    vs.nodes.push_back({.storage = server->storageName(),
                        .address = tcp_ ? server->tcpAddress() : server->address(),
                        .token = server->token()});
  }
  return vs;
}

}  // namespace ostrel::kestrane::kestranetest
