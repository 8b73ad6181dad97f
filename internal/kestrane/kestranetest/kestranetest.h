// Test fixtures of the router: a real PostgreSQL cluster and a fresh
// database per test, migrated to the router's schema.
//
// Under CTest the run's cluster is started once by the fixture "postgres"
// (scripts/pgcluster.sh; tests ask for it with `FIXTURES postgres` in
// ostrel_test) and its directory is read from the state file in the build
// tree. A test binary run on its own starts a cluster of its own instead,
// stopped when the process exits. A test that restarts or stops the server
// starts a private cluster with StartCluster.
//
// Each Database is a copy of a template database that the first test of the
// run migrates under an advisory lock, so the schema is built once per run.
//
//   kestranetest::Database database;          // migrated; dropped at the end
//   auto db = database.Open();                // a wxsql pool on it
//
// OstrelNodes starts real `ostrel` servers, one storage each, to stand
// behind a router's virtual storage.
//
// Thread safety: Cluster::Shared may be called from any thread; a Database
// and OstrelNodes belong to their test.
#ifndef OSTREL_INTERNAL_KESTRANE_KESTRANETEST_KESTRANETEST_H_
#define OSTREL_INTERNAL_KESTRANE_KESTRANETEST_KESTRANETEST_H_

#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/kestrane/config/config.h"
#include "internal/kestrane/datastore/wxsql/wxsql.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/ostrel/ostrel.h"

namespace ostrel::kestrane::kestranetest {

class Cluster {
 public:
  // The run's cluster.
  static Cluster& Shared();
  ~Cluster();
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  // The directory of the server's Unix socket (the connection's "host").
  const std::string& SocketDir() const { return dir_; }
  // The database section that logs in as the superuser into dbname.
  config::DB Config(const std::string& dbname) const;
  // A pool on dbname as the superuser.
  std::shared_ptr<wxsql::DB> Open(const std::string& dbname) const;

  // pg_ctl restart: every session ends.
  Error Restart() const;
  // Stops the server, keeping the cluster: connections are refused until
  // StartServer. Only for a private cluster.
  Error StopServer() const;
  Error StartServer() const;

 private:
  friend std::unique_ptr<Cluster> StartCluster();
  Cluster(std::string state, bool owned);
  std::string state_;
  std::string dir_;
  bool owned_;
};

// A private cluster, stopped and removed when destroyed.
std::unique_ptr<Cluster> StartCluster();

class Database {
 public:
  // A fresh database on cluster (the run's one by default), a copy of the
  // migrated template, or an empty one when migrated is false.
  explicit Database(bool migrated = true, Cluster* cluster = nullptr);
  // Drops the database, ending its sessions.
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  const std::string& Name() const { return name_; }
  config::DB Config() const { return cluster_->Config(name_); }
  std::shared_ptr<wxsql::DB> Open() const { return cluster_->Open(name_); }

 private:
  Cluster* cluster_;
  std::string name_;
};

struct OstrelNodesOptions {
  // How many servers; their storages are "ostrel-1", "ostrel-2", ...
  int count = 1;
  // The secret of every server; none when empty.
  std::string token;
  // The secrets of the servers one by one, in place of token (as many as
  // count).
  std::vector<std::string> tokens;
  // Whether the servers also listen on loopback TCP ports, and the node
  // addresses are those.
  bool tcp = false;
  // The platform's internal API of every server (for calls that run
  // hooks); none when empty.
  std::string wendex_url;
  // Whether every server keeps pool metadata, each in a database file of
  // its own.
  bool pool_metadata = false;
};

// N running servers.
class OstrelNodes {
 public:
  explicit OstrelNodes(OstrelNodesOptions opts);

  size_t size() const { return servers_.size(); }
  testhelper::OstrelProcess& operator[](size_t i) { return *servers_[i]; }

  // A virtual storage of these servers: one node per server with its
  // storage name, address (TCP when the servers listen on TCP) and token.
  config::VirtualStorage VirtualStorage(const std::string& name) const;

  // The pool metadata file of server i, with pool_metadata.
  std::string PoolMetadataPath(size_t i) const;

 private:
  bool tcp_;
  // Holds the pool metadata files; it outlives the servers.
  testhelper::TempDir dir_;
  std::vector<std::unique_ptr<testhelper::OstrelProcess>> servers_;
};

}  // namespace ostrel::kestrane::kestranetest

#endif  // OSTREL_INTERNAL_KESTRANE_KESTRANETEST_KESTRANETEST_H_
