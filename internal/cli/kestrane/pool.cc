// pool: the object-pool relationships that the primaries of each virtual
// storage hold, in the virtual paths the database records, stored on every
// node of the virtual storage.
#include <unistd.h>

#include <algorithm>
#include <set>
#include <thread>

#include "internal/base/chan.h"
#include "internal/base/format.h"
#include "internal/cli/common/pool.h"
#include "internal/cli/dial.h"
#include "internal/cli/kestrane/nodes.h"
#include "internal/log/logger.h"
#include "internal.ostrel.h"

namespace ostrel::cli::kestrane {
namespace {

namespace k = ::ostrel::kestrane;

struct scanResult {
  std::vector<common::PoolMember> members;
  Error err;
};

struct poolMemberKey {
  std::string memberPath;
  std::string poolPath;
  auto operator<=>(const poolMemberKey&) const = default;
};

// The storages that are the primary of at least one repository of the
// virtual storage.
Result<std::vector<std::string>> getPrimaries(const Context& ctx, k::wxsql::Querier& db,
                                              const std::string& virtualStorage) {
  auto rows = db.QueryContext(ctx,
                              "SELECT DISTINCT \"primary\" FROM repositories "
                              "WHERE virtual_storage = $1 AND \"primary\" IS NOT NULL",
                              {virtualStorage});
  if (!rows) return std::unexpected(Errorf("query: %w", rows.error()));
  std::vector<std::string> primaries;
  while (rows->Next()) {
    std::string primary;
    if (Error err = rows->Scan(&primary)) {
      rows->Close();
      return std::unexpected(Errorf("scan row: %w", err));
    }
    primaries.push_back(std::move(primary));
  }
  if (Error err = rows->Err()) return std::unexpected(err);
  rows->Close();
  return primaries;
}

// The relative paths of the replica paths as the virtual storage's
// repositories record them; paths it does not know are absent. Only that
// virtual storage is asked: the same replica path may belong to a
// repository of another one, with a relative path of its own. The paths
// come from the nodes and go to the database as one bound array.
Result<std::map<std::string, std::string>> translatePaths(const Context& ctx, k::wxsql::Querier& db,
                                                          const std::string& virtualStorage,
                                                          const std::vector<std::string>& replicaPaths) {
  auto rows = db.QueryContext(ctx,
                              "SELECT replica_path, relative_path FROM repositories "
                              "WHERE virtual_storage = $1 AND replica_path = ANY($2::TEXT[])",
                              {virtualStorage, replicaPaths});
  if (!rows) return std::unexpected(Errorf("query: %w", rows.error()));
  std::map<std::string, std::string> translated;
  while (rows->Next()) {
    std::string replicaPath, relativePath;
    if (Error err = rows->Scan(&replicaPath, &relativePath)) {
      rows->Close();
      return std::unexpected(Errorf("scan row: %w", err));
    }
    translated[std::move(replicaPath)] = std::move(relativePath);
  }
  if (Error err = rows->Err()) return std::unexpected(err);
  rows->Close();
  return translated;
}

Result<k::config::Node> findNode(const std::string& virtualStorage, const std::string& storage,
                                 const k::config::Config& cfg) {
  for (const auto& vs : cfg.virtual_storages) {
    if (vs.name != virtualStorage) continue;
    for (const auto& node : vs.nodes) {
      if (node.storage == storage) return node;
    }
  }
  return std::unexpected(Errorf("node %q not found in virtual storage %q", storage, virtualStorage));
}

// One primary's members. Closing a connection cannot fail, so there is no
// "close connection to %s" to join.
scanResult scanPrimary(const Context& ctx, const std::string& virtualStorage, const std::string& storage,
                       const k::config::Config& cfg) {
  auto node = findNode(virtualStorage, storage, cfg);
  if (!node) return {.members = {}, .err = node.error()};
  auto conn = Dial(ctx, node->address, node->token, defaultDialTimeout);
  if (!conn) return {.members = {}, .err = Errorf("dial %s: %w", storage, conn.error())};
  auto members = common::ScanPoolMetadata(ctx, InternalOstrelClient(*conn), storage);
  (*conn)->Close();
  if (!members) return {.members = {}, .err = Errorf("scan %s: %w", storage, members.error())};
  return {.members = std::move(*members), .err = Error()};
}

// The pool members of the virtual storage's primaries, scanned in
// parallel and merged in the order the scans finish; a pair of member and
// pool path found by several primaries is kept once, as first found.
Result<std::vector<common::PoolMember>> scanPrimaries(const Context& ctx, k::wxsql::Querier& db,
                                                      const std::string& virtualStorage,
                                                      const k::config::Config& cfg) {
  auto primaries = getPrimaries(ctx, db, virtualStorage);
  if (!primaries) return std::unexpected(Errorf("get primaries: %w", primaries.error()));

  // A slot per primary, so that no scan ever waits for the receiver; the
  // receiver may stop at the first failure.
  Chan<scanResult> results(primaries->size());
  auto [scanCtx, cancel] = WithCancel(ctx);
  std::vector<std::thread> scans;
  scans.reserve(primaries->size());
  for (const std::string& storage : *primaries) {
    scans.emplace_back([&, storage, scanCtx = scanCtx] {
      results.Send(scanPrimary(scanCtx, virtualStorage, storage, cfg));
    });
  }
  std::thread closer([&scans, &results] {
    for (std::thread& scan : scans) scan.join();
    results.Close();
  });
  // On an early failure the other scans are cancelled; they still end into
  // their slots, and are waited for, before the queue goes.
  struct Joiner {
    std::thread& closer;
    CancelFunc& cancel;
    ~Joiner() {
      cancel();
      closer.join();
    }
  } joiner{closer, cancel};

  std::vector<common::PoolMember> merged;
  std::set<poolMemberKey> seen;
  while (std::optional<scanResult> result = results.Recv()) {
    if (result->err) return std::unexpected(result->err);
    for (common::PoolMember& member : result->members) {
      if (!seen.insert({member.MemberDiskPath, member.PoolDiskPath}).second) continue;
      merged.push_back(std::move(member));
    }
  }
  return merged;
}

// The members on every node of the virtual storage, one after the other in
// configuration order; the first failure stops. Closing a connection
// cannot fail, so there is no "close connection to %s" to join.
Error storeOnAllNodes(const Context& ctx, const k::config::VirtualStorage& vs,
                      const std::vector<common::PoolMember>& members) {
  for (const auto& node : vs.nodes) {
    auto conn = Dial(ctx, node.address, node.token, defaultDialTimeout);
    if (!conn) return Errorf("dial %s: %w", node.storage, conn.error());
    Error err = common::StorePoolMetadata(ctx, InternalOstrelClient(*conn), node.storage, members);
    (*conn)->Close();
    if (err) return Errorf("store on %s: %w", node.storage, err);
  }
  return Error();
}

Error poolPass(const Context& ctx, Writer& out, k::wxsql::Querier& db, const k::config::VirtualStorage& vs,
               const k::config::Config& cfg) {
  auto members = scanPrimaries(ctx, db, vs.name, cfg);
  if (!members) return Errorf("scan primaries for %q: %w", vs.name, members.error());
  (void)out.Write(Sprintf("found %d unique pool members in virtual storage %q\n", members->size(), vs.name));
  if (members->empty()) {
    (void)out.Write(Sprintf("no pool members found on virtual storage %q, nothing to store\n", vs.name));
    return Error();
  }

  std::vector<std::string> replicaPaths;
  replicaPaths.reserve(2 * members->size());
  for (const auto& member : *members) {
    replicaPaths.push_back(member.MemberDiskPath);
    replicaPaths.push_back(member.PoolDiskPath);
  }
  auto translated = translatePaths(ctx, db, vs.name, replicaPaths);
  if (!translated) return Errorf("translate paths for %q: %w", vs.name, translated.error());
  std::vector<std::string> poolPaths;
  for (auto& member : *members) {
    if (auto it = translated->find(member.MemberDiskPath); it != translated->end()) member.MemberDiskPath = it->second;
    if (auto it = translated->find(member.PoolDiskPath); it != translated->end()) member.PoolDiskPath = it->second;
    if (std::find(poolPaths.begin(), poolPaths.end(), member.PoolDiskPath) == poolPaths.end()) {
      poolPaths.push_back(member.PoolDiskPath);
    }
  }

  // A validated configuration has a node in every virtual storage.
  const k::config::Node& first = vs.nodes.front();
  auto conn = Dial(ctx, first.address, first.token, defaultDialTimeout);
  if (!conn) return Errorf("dial %s for upstream lookup: %w", first.storage, conn.error());
  auto upstreams = common::ListPoolUpstreams(ctx, InternalOstrelClient(*conn), vs.name, poolPaths);
  (*conn)->Close();
  if (!upstreams) return Errorf("list pool upstreams for %q: %w", vs.name, upstreams.error());
  // A member its primary already flagged stays flagged.
  for (auto& member : *members) {
    if (auto it = upstreams->find(member.PoolDiskPath); it != upstreams->end() && it->second == member.MemberDiskPath) {
      member.IsUpstream = true;
    }
  }

  if (Error err = storeOnAllNodes(ctx, vs, *members)) return Errorf("store pool members for %q: %w", vs.name, err);
  (void)out.Write(
      Sprintf("stored pool metadata for virtual storage %q on %d nodes\n", vs.name, vs.nodes.size()));
  return Error();
}

}  // namespace

Error poolAction(const Context& ctx, Command& cmd, Env& env) {
  (void)log::Configure(std::make_shared<FdWriter>(STDERR_FILENO), "text", "error");
  auto cfg = readConfig(cmd.String("config"), &env.secrets);
  if (!cfg) return cfg.error();
  auto opened = openDB(cmd.Err(), cfg->db);
  if (!opened) return Errorf("open database: %w", opened.error());
  struct Closer {
    std::function<void()>& close;
    ~Closer() { close(); }
  } closeDB{opened->close};

  for (const auto& vs : cfg->virtual_storages) {
    if (Error err = poolPass(ctx, cmd.Out(), *opened->db, vs, *cfg)) return err;
  }
  return Error();
}

}  // namespace ostrel::cli::kestrane
