// dial-nodes, list-storages and list-untracked-repositories: the nodes and
// storages of the configuration, looked at without a running router.
#include "internal/cli/kestrane/nodes.h"

#include <unistd.h>

#include "corvik/correlation/correlation.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/cli/dial.h"
#include "internal/grpc/metadata/metadata.h"
#include "internal/kestrane/datastore/storage_cleanup.h"
#include "internal/kestrane/nodes/nodes.h"
#include "internal/kestrane/nodes/ping.h"
#include "internal/kestrane/repocleaner/repocleaner.h"
#include "internal/log/logger.h"
#include "internal/texttable/texttable.h"

namespace ostrel::cli::kestrane {
namespace {

namespace k = ::ostrel::kestrane;

// Debug records are never written: the subcommands report on standard
// output.
void configureLogger() { (void)log::Configure(std::make_shared<FdWriter>(STDERR_FILENO), "text", "error"); }

// Every node of every virtual storage, dialled in configuration order; the
// first failure closes what was dialled. The dial error stays out of the
// message, which names the node.
Result<k::nodes::NodeSet> dialOstrelStorages(const Context& ctx, Duration timeout, const k::config::Config& cfg) {
  // The set is keyed by virtual storage name and then by storage name, so two virtual storages can
  // each have a storage of the same name without one connection replacing the other.
  k::nodes::NodeSet set;
  for (const auto& vs : cfg.virtual_storages) {
    for (const auto& node : vs.nodes) {
      auto conn = Dial(ctx, node.address, node.token, timeout);
      if (!conn) {
        set.Close();
        return std::unexpected(Errorf("dial with %q ostrel at %q", node.storage, node.address));
      }
      set[vs.name][node.storage] =
          k::nodes::Node{.Storage = node.storage, .Address = node.address, .Token = node.token, .Connection = *conn, .HealthCheckConn = nullptr};
    }
  }
  // A failed dial has returned by now, so an empty set means the configuration names no node:
  // either no virtual storages, or ones whose node lists are empty, which add no entry.
  if (set.empty()) return std::unexpected(NewError("no connection established to ostrel nodes"));
  return set;
}

// Writes the repositories of each batch that the database does not track,
// one JSON object and the delimiter each, with a header before the first.
class reportUntrackedRepositories {
 public:
  reportUntrackedRepositories(Context ctx, std::shared_ptr<k::datastore::StorageCleanup> checker, Writer& out,
                              std::string delimiter)
      : ctx_(std::move(ctx)), checker_(std::move(checker)), out_(out), delimiter_(std::move(delimiter)) {}

  // Called once per batch, with printHeader_ carried from call to call. If the first batch has two
  // missing paths and the second has one, the output is the header, two objects, then one more
  // object without a second header.
  Error Report(const std::string& virtualStorage, const std::string& storage,
               const std::vector<std::string>& replicaPaths) {
    // An empty batch costs no database query.
    if (replicaPaths.empty()) return Error();
    auto missing = checker_->DoesntExist(ctx_, virtualStorage, storage, replicaPaths);
    if (!missing) return Errorf("existence check: %w", missing.error());
    // The header waits for the first missing path, so a run that finds every repository tracked
    // writes nothing at all.
    if (!missing->empty() && printHeader_) {
      if (Error err = out_.Write("The following repositories were found on disk, but missing from the tracking "
                                 "database:\n")) {
        return Errorf("write header to output: %w", err);
      }
      printHeader_ = false;
    }
    for (const std::string& path : *missing) {
      // The members in alphabetical order, as the JSON encoder of a map
      // writes them.
      std::string line = "{\"relative_path\":";
      json::AppendString(line, path);
      line += ",\"storage\":";
      json::AppendString(line, storage);
      line += ",\"virtual_storage\":";
      json::AppendString(line, virtualStorage);
      line += "}";
      if (Error err = out_.Write(line)) return Errorf("write serialized data to output: %w", err);
      // The delimiter follows the last object too: with "," the output ends in a comma.
      if (Error err = out_.Write(delimiter_)) return Errorf("write serialized data to output: %w", err);
    }
    return Error();
  }

 private:
  Context ctx_;
  std::shared_ptr<k::datastore::StorageCleanup> checker_;
  // Held by reference, so the writer must outlive the reporter.
  Writer& out_;
  std::string delimiter_;
  bool printHeader_ = true;
};

}  // namespace

Error dialNodesAction(const Context& ctx, Command& cmd, Env& env) {
  configureLogger();
  auto cfg = readConfig(cmd.String("config"), &env.secrets);
  if (!cfg) return cfg.error();
  Duration timeout = cmd.GetDuration("timeout");
  // An unset or zero time-out would end the context at once, so it is taken as 10 seconds.
  if (timeout == Duration()) timeout = 10 * kSecond;
  auto [pingCtx, cancel] = WithTimeout(ctx, timeout);
  k::nodes::TextPrinter printer(SharedOut(cmd));
  Error err = k::nodes::PingAll(pingCtx, *cfg, printer, /*quiet=*/false);
  // The result is held in err so that the timer is released before returning, whether the ping
  // succeeded or not.
  cancel();
  return err;
}

Error listStoragesAction(const Context&, Command& cmd, Env& env) {
  configureLogger();
  auto cfg = readConfig(cmd.String("config"), &env.secrets);
  if (!cfg) return cfg.error();

  // Nothing reaches the output until Render, which lets the column widths fit the rows and lets
  // the unknown-name path below print its message without a header.
  texttable::Table table(cmd.Out(), texttable::Style{.borders = false, .upper_case_header = false});
  table.SetHeader({"VIRTUAL_STORAGE", "NODE", "ADDRESS"});
  const auto addRows = [&table](const k::config::VirtualStorage& vs) -> Error {
    for (const auto& node : vs.nodes) {
      if (Error err = table.Append({vs.name, node.storage, node.address})) return Errorf("append: %w", err);
    }
    return Error();
  };

  // An empty name selects every virtual storage.
  if (const std::string name = cmd.String("virtual-storage"); !name.empty()) {
    const auto it = std::find_if(cfg->virtual_storages.begin(), cfg->virtual_storages.end(),
                                 [&name](const k::config::VirtualStorage& vs) { return vs.name == name; });
    // An unknown name is not a failure: the message goes to standard output and the exit status
    // stays 0.
    if (it == cfg->virtual_storages.end()) {
      (void)cmd.Out().Write(Sprintf("No virtual storages named %s.\n", name));
      return Error();
    }
    if (Error err = addRows(*it)) return err;
  } else {
    for (const auto& vs : cfg->virtual_storages) {
      if (Error err = addRows(vs)) return err;
    }
  }
  return table.Render();
}

Error listUntrackedRepositoriesAction(const Context& ctx, Command& cmd, Env& env) {
  configureLogger();
  auto cfg = readConfig(cmd.String("config"), &env.secrets);
  if (!cfg) return cfg.error();
  const Duration olderThan = cmd.GetDuration("older-than");
  const std::string delimiter = cmd.String("delimiter");

  // The correlation ID and client name are attached before dialling, since the same context then
  // serves the dial, the database and the walk.
  Context runCtx = correlation::ContextWithCorrelation(ctx, correlation::SafeRandomID());
  runCtx = metadata::AppendToOutgoingContext(runCtx, {"client_name", cmd.Name()});

  auto nodeSet = dialOstrelStorages(runCtx, defaultDialTimeout, *cfg);
  if (!nodeSet) return Errorf("dial nodes: %w", nodeSet.error());
  // Closes the connections on every return from here on. It refers to the set inside nodeSet, so
  // it must be declared after it. Locals are destroyed in reverse order, so the database below
  // closes first and the connections last.
  struct Closer {
    k::nodes::NodeSet& set;
    ~Closer() { set.Close(); }
  } closeNodes{*nodeSet};

  // The limit bounds opening and the first ping only, not the walk.
  auto [openCtx, cancelOpen] = WithTimeout(runCtx, 30 * kSecond);
  auto db = k::wxsql::OpenDB(openCtx, cfg->db);
  // Cancelled before the result is checked, so the timer is released on the failure path as well.
  cancelOpen();
  if (!db) return Errorf("connect to database: %w", db.error());
  struct DBCloser {
    std::shared_ptr<k::wxsql::DB> db;
    ~DBCloser() { db->Close(); }
  } closeDB{*db};

  const k::repocleaner::Walker walker =
      k::repocleaner::NewWalker(nodeSet->Connections(), /*batchSize=*/16, olderThan);
  reportUntrackedRepositories reporter(runCtx, k::datastore::NewStorageCleanup(*db), cmd.Out(), delimiter);
  // The reporter is captured by reference: a copy would have its own printHeader_ and could print
  // the header again.
  const auto report = [&reporter](const std::string& virtualStorage, const std::string& storage,
                                  const std::vector<std::string>& replicaPaths) {
    return reporter.Report(virtualStorage, storage, replicaPaths);
  };
  for (const auto& vs : cfg->virtual_storages) {
    for (const auto& node : vs.nodes) {
      // Nodes are walked one after another in configuration order, which fixes the order of the
      // output. The first failure ends the run, and objects already written for earlier batches
      // remain in the output.
      if (Error err = walker.ExecOnRepositories(runCtx, vs.name, node.storage, report)) {
        return Errorf("exec on %q/%q: %w", vs.name, node.storage, err);
      }
    }
  }
  return Error();
}

}  // namespace ostrel::cli::kestrane
