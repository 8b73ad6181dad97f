// remove-repository and set-replication-factor: changes to one repository
// of a virtual storage.
#include <unistd.h>

#include <chrono>
#include <limits>

#include "corvik/correlation/correlation.h"
#include "internal/base/format.h"
#include "internal/cli/dial.h"
#include "internal/cli/kestrane/repositories.h"
#include "internal/cli/kestrane/subcommands.h"
#include "internal/kestrane/config/config.h"
#include "internal/kestrane/datastore/repository_store.h"
#include "internal/kestrane/datastore/wxsql/wxsql.h"
#include "internal/log/logger.h"
#include "internal/grpc/metadata/metadata.h"
#include "internal/helper/ticker.h"
#include "kestrane.ostrel.h"
#include "repository.ostrel.h"

namespace ostrel::cli::kestrane {

namespace k = ::ostrel::kestrane;

namespace {

// Log output goes to standard error, as text from level "error" up, so it stays apart from the
// progress lines a command writes to its own output. If configuring fails, the global logger is
// returned instead and the command still runs.
log::Logger configureLogger() {
  auto logger = log::Configure(std::make_shared<FdWriter>(STDERR_FILENO), "text", "error");
  return logger ? *logger : log::Global();
}

// The state of one removal.
struct removeRepository {
  // Carries the correlation ID that removeRepositoryAction also puts into the context of the
  // calls.
  log::Logger logger;
  std::string virtualStorage;
  std::string relativePath;
  // While unset, exec looks the repository up, prints a hint and deletes nothing, even with dbOnly
  // set.
  bool apply = false;
  // Deletes the record through the store instead of the router, so no router has to run and the
  // replicas stay on the nodes' disks.
  bool dbOnly = false;
  Duration dialTimeout = defaultDialTimeout;
  // Borrowed: the writer lives on the stack of removeRepositoryAction and has to outlast exec.
  lockedWriter& w;

  Error exec(const Context& ctx, const std::shared_ptr<k::wxsql::DB>& db, const k::config::Config& cfg);
  Error removeRepositoryThroughRouter(const Context& ctx, const std::string& address, const std::string& token) const;
  Error removeReplicationEvents(const Context& ctx, k::wxsql::Querier& db, helper::Ticker& ticker) const;
};

// Runs in a fixed order: look up, stop unless apply is set, delete the repository, then clear its
// replication queue. A failure while deleting returns before the queue is touched, so the jobs of
// a repository that is still recorded are kept.
Error removeRepository::exec(const Context& ctx, const std::shared_ptr<k::wxsql::DB>& db,
                             const k::config::Config& cfg) {
  logger.WithFields({{"virtual_storage", virtualStorage}, {"relative_path", relativePath}}).Debug("remove repository");
  auto rs = k::datastore::NewPostgresRepositoryStore(db, cfg.StorageNames());
  auto exists = rs->RepositoryExists(ctx, virtualStorage, relativePath);
  // Three outcomes: a failed lookup is reported on w and the run goes on, a definite "no" ends it
  // with an error, and a "yes" is announced.
  if (!exists) {
    (void)w.Write(Sprintf("error getting storages from database: %v. Please make sure the database parameters are "
                          "set correctly and the database is accessible.\n",
                          exists.error()));
  } else if (!*exists) {
    return NewError("repository is not being tracked in Kestrane");
  } else {
    (void)w.Write("Repository found in the database.\n");
  }

  if (!apply) {
    (void)w.Write(
        "Re-run the command with -apply to remove repositories from the database and disk or -apply and -db-only "
        "to remove from database only.\n");
    return Error();
  }

  // Spaces the polls of removeReplicationEvents about a second apart. Stopper stops it on every
  // return below, with or without an error.
  auto ticker = helper::NewTimerTicker(kSecond);
  struct Stopper {
    helper::Ticker& t;
    ~Stopper() { t.Stop(); }
  } stopper{*ticker};

  if (dbOnly) {
    (void)w.Write(Sprintf("Attempting to remove %s from the database...\n", relativePath));
    if (auto deleted = rs->DeleteRepository(ctx, virtualStorage, relativePath); !deleted) {
      return Errorf("remove repository from database: %w", deleted.error());
    }
    (void)w.Write("Repository removal from database completed.\n");
    if (Error err = removeReplicationEvents(ctx, *db, *ticker)) {
      return Errorf("remove scheduled replication events: %w", err);
    }
    return Error();
  }

  (void)w.Write(Sprintf("Attempting to remove %s from the database, and delete it from all ostrel nodes...\n",
                        relativePath));
  auto address = getNodeAddress(cfg);
  if (!address) return Errorf("get node address: %w", address.error());
  // The router is dialled with the token of the configuration's auth section, not with the token
  // of a single node.
  if (Error err = removeRepositoryThroughRouter(ctx, *address, cfg.auth.GetToken())) {
    return Errorf("repository removal failed: %w", err);
  }
  (void)w.Write("Repository removal completed.\n");
  (void)w.Write("Removing replication events...\n");
  // Queue entries are deleted here, over the command's own database connection, once the router
  // has reported success.
  if (Error err = removeReplicationEvents(ctx, *db, *ticker)) {
    return Errorf("remove scheduled replication events: %w", err);
  }
  (void)w.Write("Replication event removal completed.\n");
  return Error();
}

// One request over a connection of its own, which is closed before the reply is examined, so that
// success and failure both leave it closed.
Error removeRepository::removeRepositoryThroughRouter(const Context& ctx, const std::string& address,
                                                      const std::string& token) const {
  auto conn = Dial(ctx, address, token, dialTimeout);
  if (!conn) return Errorf("error dialing: %w", conn.error());
  const Context callCtx = metadata::AppendToOutgoingContext(ctx, {"client_name", "remove-repository"});
  RemoveRepositoryRequest req;
  // The router is addressed by virtual storage: its name goes where a request to a single node
  // would carry that node's storage.
  req.mutable_repository()->set_storage_name(virtualStorage);
  req.mutable_repository()->set_relative_path(relativePath);
  auto resp = RepositoryServiceClient(*conn).RemoveRepository(callCtx, req);
  (*conn)->Close();
  if (!resp) return resp.error();
  return Error();
}

// Jobs in progress are left to their worker, whose completion is awaited;
// the others of the repository go at once.
constexpr char kRemoveReplicationJobs[] = R"(
WITH remove_replication_jobs AS (
    DELETE FROM replication_queue
    WHERE job->>'virtual_storage' = $1
      AND job->>'relative_path' = $2
      AND state <> 'in_progress'
)
SELECT EXISTS(
    SELECT FROM replication_queue
    WHERE job->>'virtual_storage' = $1
      AND job->>'relative_path' = $2
      AND state = 'in_progress'
))";

// Repeats the statement until none of the repository's jobs is in progress. Each round deletes
// again, so a job that has meanwhile moved from 'in_progress' to, say, 'failed' goes in the next
// round, which then finds nothing left to wait for. The wait has no limit of its own; the end of
// ctx breaks it off with an error.
Error removeRepository::removeReplicationEvents(const Context& ctx, k::wxsql::Querier& db,
                                                helper::Ticker& ticker) const {
  const auto start = std::chrono::steady_clock::now();
  // The first round skips the wait, so a repository without running jobs is done after one query.
  for (bool first = true;; first = false) {
    if (!first) {
      // Armed again only after the query has finished, so a slow query does not shorten the pause
      // that follows it.
      ticker.Reset();
      if (auto tick = ticker.C().Recv(ctx); !tick) return tick.error();
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    // Counted in whole seconds: the first round has 0 and logs, as do rounds at 5 or 10, while 1
    // to 4 stay silent.
    if (elapsed.count() % 5 == 0) {
      logger.Debug("awaiting for the repository in_progress replication jobs to complete...");
    }
    bool inProgress = false;
    if (Error err = db.QueryRowContext(ctx, kRemoveReplicationJobs, {virtualStorage, relativePath}).Scan(&inProgress)) {
      return Errorf("scan in progress jobs: %w", err);
    }
    if (!inProgress) return Error();
  }
}

}  // namespace

Error removeRepositoryAction(const Context& parent, Command& cmd, Env& env) {
  log::Logger logger = configureLogger();
  auto cfg = readConfig(cmd.String("config"), &env.secrets);
  if (!cfg) return cfg.error();
  // The 30 seconds cover opening the database alone. The removal runs under parent, because
  // waiting for jobs in progress may take far longer.
  auto [openCtx, cancel] = WithTimeout(parent, 30 * kSecond);
  auto db = k::wxsql::OpenDB(openCtx, cfg->db);
  cancel();
  if (!db) return Errorf("connect to database: %w", db.error());
  // Declared before the objects that use the database, so it is destroyed after them and closes
  // the database last.
  struct Closer {
    std::shared_ptr<k::wxsql::DB> db;
    ~Closer() { db->Close(); }
  } closer{*db};

  // One ID for both the logger and the context, so that log lines and calls of this run can be
  // matched.
  const std::string id = correlation::SafeRandomID();
  const Context ctx = correlation::ContextWithCorrelation(parent, id);
  lockedWriter out(cmd.Out());
  removeRepository remove{.logger = logger.WithField("correlation_id", id),
                          .virtualStorage = cmd.String("virtual-storage"),
                          .relativePath = cmd.String("relative-path"),
                          .apply = cmd.Bool("apply"),
                          .dbOnly = cmd.Bool("db-only"),
                          .w = out};
  return remove.exec(ctx, *db, *cfg);
}

// The largest factor the request's signed 32-bit field holds.
constexpr uint64_t kMaxReplicationFactor = std::numeric_limits<int32_t>::max();

// Opens no database: the running router changes the assignments and answers with the storages that
// now hold them.
Error setReplicationFactorAction(const Context& ctx, Command& cmd, Env& env) {
  configureLogger();
  auto cfg = readConfig(cmd.String("config"), &env.secrets);
  if (!cfg) return cfg.error();
  const std::string virtualStorage = cmd.String("virtual-storage");
  const std::string relativePath = cmd.String("relative-path");
  const uint64_t factor = cmd.Uint("replication-factor");
  // Cut to 32 bits, a larger value would ask for another factor.
  if (factor > kMaxReplicationFactor) {
    return Errorf("replication factor %d is above the largest possible, %d", factor, kMaxReplicationFactor);
  }
  auto address = getNodeAddress(*cfg);
  if (!address) return address.error();
  auto conn = Dial(ctx, *address, cfg->auth.GetToken(), defaultDialTimeout);
  if (!conn) return Errorf("error dialing: %w", conn.error());
  struct Closer {
    std::shared_ptr<rpc::ClientConn> conn;
    ~Closer() { conn->Close(); }
  } closer{*conn};

  SetReplicationFactorRequest req;
  req.set_virtual_storage(virtualStorage);
  req.set_relative_path(relativePath);
  // Cannot change the value, since anything above kMaxReplicationFactor has been refused before
  // the dial.
  req.set_replication_factor(static_cast<int32_t>(factor));
  auto resp = KestraneInfoServiceClient(*conn).SetReplicationFactor(ctx, req);
  if (!resp) return resp.error();
  std::string storages;
  // The separator goes before each name but the first: "ostrel-1", then "ostrel-1, ostrel-2".
  for (const std::string& s : resp->storages()) storages += (storages.empty() ? "" : ", ") + s;
  (void)cmd.Out().Write(Sprintf("current assignments: %v\n", storages));
  return Error();
}

}  // namespace ostrel::cli::kestrane
