/*
 * Has the running server scan its storages for object-pool members and store the result.
 * poolAction loads the configuration, dials the server through a client pool and hands the
 * connection to a poolScanner. For each storage the scanner asks for the members, asks for the
 * upstreams of the pools they use, marks the matching members, prints them and sends them back.
 */
#include "internal/cli/ostrel/pool.h"

#include <set>
#include <sstream>

#include "internal/base/defer.h"
#include "internal/base/io.h"
#include "internal/base/os.h"
#include "internal/grpc/client/dial.h"
#include "internal/grpc/client/pool.h"

namespace ostrel::cli {

Error poolScanner::scanStorages(const Context& ctx) const {
  std::vector<Error> failures;
  for (const config::Storage& storage : storages_) {
    logger_.WithFields({{"storage_name", Value(storage.name)}, {"storage_path", Value(storage.path)}})
        .Debug("scanning storage");
    if (Error err = scanStorage(ctx, storage.name, storage.path)) {
      logger_.WithError(err).WithField("storage", storage.name).Warn("failed to scan storage");
      failures.push_back(Errorf("storage %q: %w", storage.name, err));
    }
  }
  if (failures.empty()) return Error();
  // With two of three storages failing, the message starts "pool scan failed for 2 of 3 storages"
  // and the joined errors follow.
  return Errorf("pool scan failed for %d of %d storages: %w", failures.size(), storages_.size(), Join(failures));
}

Error poolScanner::scanStorage(const Context& ctx, const std::string& name, const std::string& path) const {
  (void)out_.Write(Sprintf("\n=== Scanning storage: %s (%s) ===\n", name, path));

  auto members = common::ScanPoolMetadata(ctx, client_, name);
  if (!members) {
    (void)out_.Write(Sprintf("ERROR: %v\n", members.error()));
    return Errorf("scan pool metadata in %s: %w", name, members.error());
  }
  (void)out_.Write(Sprintf("found %d pool members\n", members->size()));
  // An empty scan counts as success and ends here: no upstreams are asked for and nothing is sent
  // to be stored.
  if (members->empty()) return Error();

  // Lists each pool once, in the order of first appearance: members in pools A, B, A give A, B.
  // The set only detects repeats; the vector keeps the order.
  std::vector<std::string> pools;
  std::set<std::string> seen;
  for (const common::PoolMember& m : *members) {
    if (seen.insert(m.PoolDiskPath).second) pools.push_back(m.PoolDiskPath);
  }

  auto upstreams = common::ListPoolUpstreams(ctx, client_, name, pools);
  if (!upstreams) return Errorf("list pool upstreams in %s: %w", name, upstreams.error());

  for (common::PoolMember& m : *members) {
    // The pool must be in the map and its upstream path must equal this member's path. Otherwise
    // the flag stays as the scan delivered it.
    if (auto it = upstreams->find(m.PoolDiskPath); it != upstreams->end() && it->second == m.MemberDiskPath) {
      m.IsUpstream = true;
    }
    (void)out_.Write(Sprintf("pool member: %s -> %s [isUpstream: %t]\n", m.MemberDiskPath, m.PoolDiskPath,
                             m.IsUpstream));
  }

  // Reached after the members were printed, so their lines in the output do not prove that they
  // were stored.
  if (Error err = common::StorePoolMetadata(ctx, client_, name, *members)) {
    return Errorf("store pool metadata: %w", err);
  }
  return Error();
}

Error poolBefore(const Context&, Command& cmd) {
  if (cmd.Args().empty()) return Error();
  cmd.ShowHelp();
  return ExitError("unexpected positional arguments", 1);
}

Error poolAction(const Context& ctx, Command& cmd) {
  const log::Logger logger = log::ConfigureCommand();

  auto file = os::Open(cmd.String("config"));
  if (!file) return Errorf("open ostrel config: %w", file.error());
  StringWriter text;
  if (auto read = Copy(text, **file); !read) return Errorf("load ostrel config: %w", read.error());
  (void)(*file)->Close();
  std::istringstream in(text.str());
  auto cfg = config::Load(in);
  if (!cfg) return Errorf("load ostrel config: %w", cfg.error());

  auto pool = client::NewPool({client::WithDialOptions({client::UnaryInterceptor(), client::StreamInterceptor()})});
  DeferStack release;
  // Holding pool by reference works because it is declared before release and is therefore
  // destroyed after it.
  release.Push([&pool] { (void)pool->Close(); });

  auto address = cfg->GetAddressWithScheme();
  if (!address) return Errorf("get address: %w", address.error());
  // The token as the server reads it: the token file's contents when one
  // is configured.
  auto conn = pool->Dial(ctx, *address, cfg->auth.GetToken());
  if (!conn) return Errorf("dial ostrel: %w", conn.error());

  const poolScanner scanner(logger, cmd.Out(), InternalOstrelClient(*conn), cfg->storage);
  if (Error err = scanner.scanStorages(ctx)) return err;

  logger.Info("pool scan completed successfully");
  return Error();
}

}  // namespace ostrel::cli
