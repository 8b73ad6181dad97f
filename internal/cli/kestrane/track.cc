// track-repository and track-repositories: adopting repositories that lie
// on a node but that the router's database does not know.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <utility>

#include "corvik/correlation/correlation.h"
#include "internal/base/filepath.h"
#include "internal/base/format.h"
#include "internal/base/os.h"
#include "internal/cli/dial.h"
#include "internal/cli/kestrane/repositories.h"
#include "internal/cli/kestrane/subcommands.h"
#include "internal/kestrane/config/config.h"
#include "internal/kestrane/datastore/repository_store.h"
#include "internal/kestrane/datastore/wxsql/wxsql.h"
#include "internal/log/logger.h"
#include "internal/grpc/metadata/metadata.h"
#include "internal/grpc/protoregistry/protoregistry.h"
#include "internal/kestrane/datastore/replication_queue.h"
#include "internal/kestrane/nodes/nodes.h"
#include "internal/kestrane/repl_mgr.h"
#include "repository.ostrel.h"

namespace ostrel::cli::kestrane {

namespace k = ::ostrel::kestrane;

namespace {

// Put in front of the errors that execRequest returns, whichever step they come from.
constexpr char kTrackPrefix[] = "attempting to track repository in kestrane database";

const Error errAuthoritativeRepositoryNotExist = NewError("authoritative repository does not exist");

// Falls back to the global logger when the set-up fails, so the callers have one to attach fields
// to in either case.
log::Logger configureLogger() {
  auto logger = log::Configure(std::make_shared<FdWriter>(STDERR_FILENO), "text", "error");
  return logger ? *logger : log::Global();
}

// The run's correlation ID in the context and on the logger.
std::pair<Context, log::Logger> withCorrelation(const Context& ctx, const log::Logger& logger) {
  std::string id = correlation::SafeRandomID();
  return {correlation::ContextWithCorrelation(ctx, id), logger.WithField("correlation_id", id)};
}

// Returns a pointer into cfg, so cfg has to outlive its use and its list must not change
// meanwhile. An unknown name gives null, which each caller has to handle.
const k::config::VirtualStorage* findVirtualStorage(const k::config::Config& cfg, const std::string& name) {
  for (const auto& vs : cfg.virtual_storages) {
    if (vs.name == name) return &vs;
  }
  return nullptr;
}

// The repository of the virtual storage, other than relativePath, whose
// record holds replicaPath; nullopt when none does.
Result<std::optional<std::string>> replicaPathUser(const Context& ctx, k::wxsql::Querier& db,
                                                   const std::string& virtualStorage, const std::string& replicaPath,
                                                   const std::string& relativePath) {
  // The repository's own path is left out, so asking again for one that is already recorded
  // doesn't clash with itself. The ordering makes the answer the same on each run if several
  // records match.
  auto rows = db.QueryContext(ctx,
                              "SELECT relative_path FROM repositories "
                              "WHERE virtual_storage = $1 AND replica_path = $2 AND relative_path <> $3 "
                              "ORDER BY relative_path LIMIT 1",
                              {virtualStorage, replicaPath, relativePath});
  if (!rows) return std::unexpected(rows.error());
  if (!rows->Next()) return std::nullopt;
  std::string other;
  if (Error err = rows->Scan(&other)) return std::unexpected(err);
  return other;
}

// One wording for both kinds of clash: with a record in the database and with an earlier line of
// the input file.
Error replicaPathInUse(const std::string& replicaPath, const std::string& other) {
  return Errorf("replica path %q is used by repository %q", replicaPath, other);
}

// The replica's existence on one node, over a connection of its own.
Result<bool> repositoryExists(const Context& ctx, const RepositoryServiceClient& client, const std::string& storage,
                              const std::string& relativePath) {
  RepositoryExistsRequest req;
  req.mutable_repository()->set_storage_name(storage);
  req.mutable_repository()->set_relative_path(relativePath);
  auto resp = client.RepositoryExists(ctx, req);
  if (!resp) return std::unexpected(resp.error());
  return resp->exists();
}

}  // namespace

// Prints the line numbers held by the error itself. These can be incomplete, as later lines may
// repeat the path; printInvalidRequests puts in the full list.
std::string dupPathError::Message() const {
  return Sprintf("duplicate entries for relative_path, line %v", reqNums);
}

// The lock is held for the whole write, so data from two threads isn't mixed within one call. A
// message split over several calls can still be interleaved.
Error lockedWriter::Write(std::string_view data) {
  std::lock_guard lock(m_);
  return w_.Write(data);
}

// Lists each rejected line with its paths and, indented below, all the reasons collected for it.
// It has to run after the whole input has been read, since only then is pathLines complete.
void printInvalidRequests(Writer& w, const std::vector<invalidRequest>& reqs,
                          const std::map<std::string, std::vector<int>>& pathLines, const std::string& inputPath) {
  (void)w.Write(Sprintf("Found %v invalid request(s) in %q:\n", reqs.size(), inputPath));
  for (const invalidRequest& req : reqs) {
    (void)w.Write(Sprintf("  line %v, relative_path: %q, replica_path: %q\n", req.line, req.relativePath,
                          req.replicaPath));
    for (const Error& err : req.errs) {
      if (const auto* dup = As<dupPathError>(err)) {
        auto lines = pathLines.find(dup->path);
        const Error full = dupPathError(dup->path, lines != pathLines.end() ? lines->second : dup->reqNums);
        (void)w.Write(Sprintf("    %v\n", full));
      } else {
        (void)w.Write(Sprintf("    %v\n", err));
      }
    }
  }
}

// Asks a node whether it holds the request's replica. An unknown virtual storage, an unknown node
// or a failed dial is returned as an error. A failed call isn't: it writes a line to w and gives
// false, so callers can't tell it from a missing repository by the result.
Result<bool> trackRepositoryRequest::authoritativeRepositoryExists(const Context& ctx, const log::Logger& logger,
                                                                   Writer& w, const std::string& node,
                                                                   const k::config::Config& cfg) const {
  const k::config::VirtualStorage* vs = findVirtualStorage(cfg, VirtualStorage);
  if (vs == nullptr) return std::unexpected(Errorf("virtual storage %q not found", VirtualStorage));
  const k::config::Node* found = nullptr;
  for (const auto& n : vs->nodes) {
    if (n.storage == node) found = &n;
  }
  if (found == nullptr) return std::unexpected(Errorf("node %q not found", node));
  logger
      .WithFields({{"replica_path", ReplicaPath}, {"storage_node", found->storage}, {"node_address", found->address}})
      .Debug("check if repository exists on Ostrel node");
  auto conn = Dial(ctx, found->address, found->token, defaultDialTimeout);
  if (!conn) return std::unexpected(Errorf("error dialing: %w", conn.error()));
  // The client name is added to a derived context, so the caller's ctx stays as it was.
  const Context callCtx = metadata::AppendToOutgoingContext(ctx, {"client_name", "track-repository"});
  // Asks for the replica path and not the relative path, as that is where the repository lies on
  // the node. The result is looked at only after the connection has been closed.
  auto exists = repositoryExists(callCtx, RepositoryServiceClient(*conn), found->storage, ReplicaPath);
  (*conn)->Close();
  if (!exists) {
    (void)w.Write(Sprintf("checking if repository exists %q, %q\n", found->storage, ReplicaPath));
    return false;
  }
  return *exists;
}

// Records the repository and returns its ID. Repeating a request is allowed: if the repository is
// already recorded, its record is compared with the request and the existing ID returned when they
// agree. If they differ, nothing is changed and the error names each difference.
Result<int64_t> trackRepositoryRequest::trackRepository(const Context& ctx, const k::datastore::RepositoryStore& rs,
                                                        Writer& w, const std::string& primary, bool storePrimary,
                                                        const std::vector<std::string>& secondaries,
                                                        bool storeAssignments) const {
  auto id = rs.ReserveRepositoryID(ctx, VirtualStorage, RelativePath);
  if (!id) {
    // Only this error leads on to the comparison. Other failures say nothing about whether the
    // repository is tracked, so they end the request.
    if (!Is(id.error(), k::datastore::ErrRepositoryAlreadyExists)) {
      return std::unexpected(Errorf("ReserveRepositoryID: %w", id.error()));
    }
    (void)w.Write("repository is already tracked in kestrane database\n");
    auto existing = rs.GetRepositoryID(ctx, VirtualStorage, RelativePath);
    if (!existing) return std::unexpected(Errorf("GetRepositoryID: %w", existing.error()));
    // The replication that follows overwrites the secondaries with the
    // request's primary: only right when that is where the router keeps
    // the repository's writes, under the same replica path.
    auto md = rs.GetRepositoryMetadata(ctx, *existing);
    if (!md) return std::unexpected(Errorf("GetRepositoryMetadata: %w", md.error()));
    std::vector<std::string> differences;
    if (md->ReplicaPath != ReplicaPath) {
      differences.push_back(Sprintf("its replica path is %q, not %q", md->ReplicaPath, ReplicaPath));
    }
    // Compared only when the primary is kept with the repository. Under the other strategies it
    // comes from shard_primaries and is no part of this record.
    if (storePrimary && md->Primary != primary) {
      differences.push_back(Sprintf("its primary is %q, not %q", md->Primary, primary));
    }
    if (!differences.empty()) {
      std::string text;
      // Two differences are joined to read: its replica path is "a", not "b" and its primary is
      // "s1", not "s2".
      for (const std::string& d : differences) text += (text.empty() ? "" : " and ") + d;
      return std::unexpected(Errorf("repository is tracked differently: %s", text));
    }
    return *existing;
  }
  // Written before the secondaries have been given their copies. execRequest sees to those
  // afterwards, using the ID returned here.
  if (Error err = rs.CreateRepository(ctx, *id, VirtualStorage, RelativePath, ReplicaPath, primary, {}, secondaries,
                                      storePrimary, storeAssignments)) {
    return std::unexpected(Errorf("CreateRepository: %w", err));
  }
  return *id;
}

// Tracks one repository: chooses the primary and the secondaries, checks that the primary holds
// the replica, records it, and then replicates to each secondary at once or through the queue. The
// checks come before the record, so a mistaken request leaves none behind. A failure while
// replicating doesn't remove the record; a later run then takes the already-tracked path in
// trackRepository.
Error trackRepositoryRequest::execRequest(const Context& ctx, const std::shared_ptr<k::wxsql::DB>& db, Writer& w,
                                          const log::Logger& logger, bool replicateImmediately,
                                          const k::config::Config& cfg) const {
  logger
      .WithFields({{"virtual_storage", VirtualStorage},
                   {"relative_path", RelativePath},
                   {"replica_path", ReplicaPath},
                   {"authoritative_storage", AuthoritativeStorage}})
      .Debug("track repository");

  std::string primary;
  std::vector<std::string> secondaries;
  bool storePrimary = false;
  bool storeAssignments = false;
  if (cfg.failover.election_strategy == k::config::ElectionStrategyPerRepository) {
    primary = AuthoritativeStorage;
    int64_t factor = 0;
    // If the virtual storage isn't configured, the list stays empty and factor 0. The existence
    // check further down then returns the error.
    if (const k::config::VirtualStorage* vs = findVirtualStorage(cfg, VirtualStorage)) {
      for (const auto& node : vs->nodes) {
        if (node.storage != AuthoritativeStorage) secondaries.push_back(node.storage);
      }
      factor = vs->default_replication_factor;
    }
    // With a factor of 0 all the other nodes stay secondaries and no assignments are stored.
    if (factor > 0) {
      const auto seed = std::chrono::system_clock::now().time_since_epoch().count();
      std::mt19937_64 random(static_cast<uint64_t>(seed));
      std::shuffle(secondaries.begin(), secondaries.end(), random);
      // The factor counts the primary too, hence the minus one. From s2, s3 and s4 a factor of 3
      // keeps two, chosen by the shuffle above, and a factor of 1 keeps none. Without min, a
      // factor larger than the number of nodes would make resize add empty names.
      secondaries.resize(std::min<size_t>(secondaries.size(), static_cast<size_t>(factor - 1)));
    }
    storePrimary = true;
    storeAssignments = factor > 0;
  } else {
    // Here the primary is the one recorded for the whole virtual storage, and the request's
    // AuthoritativeStorage isn't used. The secondaries stay empty, so the replication loop at the
    // end has nothing to do.
    auto row = db->QueryRowContext(ctx,
                                   "SELECT node_name FROM shard_primaries WHERE shard_name = $1 AND demoted = 'false'",
                                   {VirtualStorage});
    if (Error err = row.Scan(&primary)) {
      if (Is(err, k::wxsql::ErrNoRows)) return Errorf("%s: no primaries found", kTrackPrefix);
      return Errorf("%s: %w", kTrackPrefix, err);
    }
  }

  // Asks the chosen primary, not always the storage named in the request, because the record and
  // the replication jobs name it as the source.
  auto exists = authoritativeRepositoryExists(ctx, logger, w, primary, cfg);
  if (!exists) return Errorf("%s: %w", kTrackPrefix, exists.error());
  if (!*exists) return Errorf("%s: %w", kTrackPrefix, errAuthoritativeRepositoryNotExist);

  // Needed even when jobs are only queued, as the manager below is built from the node set in both
  // cases.
  auto nodeSet = k::nodes::DialNodes(ctx, cfg.virtual_storages, protoregistry::OstrelProtoPreregistered(), nullptr,
                                     nullptr, nullptr, logger);
  if (!nodeSet) return Errorf("%s: %w", kTrackPrefix, nodeSet.error());
  // Closes the connections on each return from here on. mgr is declared later and therefore
  // destroyed first, before the set it was given is closed.
  struct Closer {
    k::nodes::NodeSet& set;
    ~Closer() { set.Close(); }
  } closer{*nodeSet};

  const auto storages = cfg.StorageNames();
  auto rs = k::datastore::NewPostgresRepositoryStore(db, storages);
  auto queue = std::make_shared<k::datastore::PostgresReplicationEventQueue>(db);
  const k::ReplMgr mgr = k::NewReplMgr(logger, storages, queue, rs,
                                       std::make_shared<k::nodes::StaticHealthChecker>(storages), *nodeSet);

  // Checked again here, as track-repository reaches this point without
  // the input checks, and another run may have recorded the path since.
  auto user = replicaPathUser(ctx, *db, VirtualStorage, ReplicaPath, RelativePath);
  if (!user) return Errorf("%s: %w", kTrackPrefix, user.error());
  if (*user) return Errorf("%s: %w", kTrackPrefix, replicaPathInUse(ReplicaPath, **user));

  auto id = trackRepository(ctx, *rs, w, primary, storePrimary, secondaries, storeAssignments);
  if (!id) return Errorf("%s: %w", kTrackPrefix, id.error());
  (void)w.Write("Finished adding new repository to be tracked in kestrane database.\n");

  nlohmann::ordered_json meta;
  // Made once before the loop, so all the jobs of this request carry the same ID.
  meta["correlation_id"] = correlation::SafeRandomID();
  const k::nodes::Connections conns = nodeSet->Connections();
  for (const std::string& secondary : secondaries) {
    k::datastore::ReplicationEvent event;
    event.Job.RepositoryID = *id;
    event.Job.Change = k::datastore::UpdateRepo;
    event.Job.RelativePath = RelativePath;
    event.Job.ReplicaPath = ReplicaPath;
    event.Job.VirtualStorage = VirtualStorage;
    event.Job.SourceNodeStorage = primary;
    event.Job.TargetNodeStorage = secondary;
    event.Meta = k::datastore::Params(meta);
    // An immediate job goes straight to the manager and is never put in the queue. The first
    // failure ends the request, so the secondaries after it get no copy in this run.
    if (replicateImmediately) {
      std::shared_ptr<rpc::ClientConn> conn;
      if (auto vs = conns.find(VirtualStorage); vs != conns.end()) {
        if (auto c = vs->second.find(secondary); c != vs->second.end()) conn = c->second;
      }
      // Conns is searched in two steps, by virtual storage and then by node. A miss in either
      // leaves conn null, and that is reported here instead of being passed on.
      if (conn == nullptr) return Errorf("%s: connection for %q not found", kTrackPrefix, secondary);
      if (Error err = mgr.ProcessReplicationEvent(ctx, event, conn)) {
        return Errorf("%s: processing replication event %w", kTrackPrefix, err);
      }
      (void)w.Write(Sprintf("Finished replicating repository to %q.\n", secondary));
      continue;
    }
    auto queued = queue->Enqueue(ctx, event);
    if (!queued) {
      if (const auto* similar = As<k::datastore::ReplicationEventExistsError>(queued.error())) {
        (void)w.Write(Sprintf("replication event queue already has similar entry: %s.\n", similar->Message()));
        return Error();
      }
      return Errorf("%s: %w", kTrackPrefix, queued.error());
    }
    (void)w.Write(Sprintf("Added replication job to replicate repository to %q.\n", secondary));
  }
  return Error();
}

// Tracks the single repository described by the flags. The flags are checked before the database
// is opened, so a wrong path is reported without waiting for a connection.
Error trackRepositoryAction(const Context& parent, Command& cmd, Env& env) {
  auto [ctx, logger] = withCorrelation(parent, configureLogger());
  auto cfg = readConfig(cmd.String("config"), &env.secrets);
  if (!cfg) return cfg.error();

  trackRepositoryRequest req{.RelativePath = cmd.String("relative-path"),
                             .ReplicaPath = cmd.String("replica-path"),
                             .VirtualStorage = cmd.String("virtual-storage"),
                             .AuthoritativeStorage = cmd.String("authoritative-storage")};
  const bool replicateImmediately = cmd.Bool("replicate-immediately");
  // Only the per-repository strategy takes the primary from this flag. With the others execRequest
  // looks it up in the database, so the flag may be left out.
  if (req.AuthoritativeStorage.empty() && cfg->failover.election_strategy == k::config::ElectionStrategyPerRepository) {
    return RequiredFlagError("authoritative-storage");
  }
  // execRequest doesn't check the form of the paths itself, so both have to pass here first.
  if (Error err = checkRepositoryPath("relative path", req.RelativePath)) return err;
  if (Error err = checkRepositoryPath("replica path", req.ReplicaPath)) return err;

  // The 30 seconds cover opening the database only. execRequest is given ctx instead, so a long
  // replication isn't cut off by this limit.
  auto [openCtx, cancel] = WithTimeout(ctx, 30 * kSecond);
  auto db = k::wxsql::OpenDB(openCtx, cfg->db);
  if (!db) {
    cancel();
    return Errorf("connect to database: %w", db.error());
  }
  // The error is kept until the database is closed and the timer cancelled, so both happen whether
  // or not the request succeeds.
  Error err = req.execRequest(ctx, *db, cmd.Out(), logger, replicateImmediately, *cfg);
  (*db)->Close();
  cancel();
  return err;
}

// Tracks the repositories listed in a file, in two passes. The first reads and checks the lines
// and collects the faults. If a line was rejected, the run ends there with a report and nothing is
// tracked. The second pass calls execRequest for one request after another and stops at the first
// failure, leaving the ones before it tracked.
Error trackRepositoriesAction(const Context& parent, Command& cmd, Env& env) {
  log::Logger base = configureLogger();
  auto cfg = readConfig(cmd.String("config"), &env.secrets);
  if (!cfg) return cfg.error();
  auto opened = openDB(cmd.Err(), cfg->db);
  if (!opened) return Errorf("connect to database: %w", opened.error());
  // Holds a copy of the close function and calls it on each return below, during the checks as
  // well as the tracking.
  struct Closer {
    std::function<void()> close;
    ~Closer() { close(); }
  } closer{opened->close};
  auto [ctx, logger] = withCorrelation(parent, base);
  Writer& out = cmd.Out();

  auto rs = k::datastore::NewPostgresRepositoryStore(opened->db, cfg->StorageNames());
  const std::string inputPath = cmd.String("input-path");
  auto file = os::Open(inputPath);
  if (!file) return Errorf("open input: %w", file.error());
  (void)out.Write(Sprintf("Validating repository information in %q\n", inputPath));

  std::vector<trackRepositoryRequest> valid;
  std::vector<invalidRequest> invalid;
  // The lines on which each relative path was found, in rising order, for the duplicate reports.
  // The key is the relative path alone, without the virtual storage.
  std::map<std::string, std::vector<int>> pathLines;
  // The replica paths named so far, by virtual storage, with the relative
  // path of the first line that named each.
  std::map<std::pair<std::string, std::string>, std::string> replicaPaths;
  inputLines lines(**file);
  int lineNum = 0;
  for (;;) {
    auto next = lines.Next();
    if (!next) return Errorf("read input: %w", next.error());
    if (!*next) break;
    // Counted before the checks, so rejected lines count too and the numbers agree with the
    // positions the reader hands out, starting at 1.
    ++lineNum;
    invalidRequest bad;
    bad.line = lineNum;
    // Moves bad into the list, so it must not be used again in the same round. That is why each
    // call is followed by continue.
    auto reject = [&] { invalid.push_back(std::move(bad)); };

    if ((*next)->tooLong) {
      bad.errs.push_back(Errorf("line longer than %d bytes", maxInputLine));
      reject();
      continue;
    }
    auto req = decodeTrackRepositoryRequest((*next)->text);
    if (!req) {
      bad.errs.push_back(req.error());
      reject();
      continue;
    }
    // Filled in as soon as the line is decoded, so the report can show the paths whatever check
    // fails later. Lines that are too long or can't be decoded are listed without them.
    bad.relativePath = req->RelativePath;
    bad.replicaPath = req->ReplicaPath;
    const std::pair<const std::string*, const char*> required[] = {{&req->RelativePath, "relative-path"},
                                                                   {&req->ReplicaPath, "replica-path"},
                                                                   {&req->VirtualStorage, "virtual-storage"},
                                                                   {&req->AuthoritativeStorage, "authoritative-storage"}};
    // Goes through all four values instead of stopping at the first, so a line that lacks two of
    // them gets two messages.
    for (const auto& [value, name] : required) {
      if (value->empty()) bad.errs.push_back(requiredParameterError(name));
    }
    // The form of the paths is checked only when no value is missing. An empty path is thus
    // reported once, as missing, and not a second time as malformed.
    if (bad.errs.empty()) {
      for (const auto& [value, name] : {std::pair{&req->RelativePath, "relative path"},
                                        std::pair{&req->ReplicaPath, "replica path"}}) {
        if (Error err = checkRepositoryPath(name, *value)) bad.errs.push_back(err);
      }
    }
    if (!bad.errs.empty()) {
      reject();
      continue;
    }

    // A repeated path is added to the list and rejected without asking the database or a node.
    // Only lines that passed the checks above get this far, so a malformed line doesn't make a
    // later good one a duplicate.
    if (auto seen = pathLines.find(req->RelativePath); seen != pathLines.end()) {
      bad.errs.push_back(dupPathError(req->RelativePath, seen->second));
      seen->second.push_back(lineNum);
      reject();
      continue;
    }
    pathLines[req->RelativePath] = {lineNum};

    auto tracked = rs->RepositoryExists(ctx, req->VirtualStorage, req->RelativePath);
    // A failed query ends the whole run. It says nothing about this line, so it isn't listed among
    // the line's faults.
    if (!tracked) return Errorf("checking database: %w", tracked.error());
    if (*tracked) {
      bad.errs.push_back(NewError("repository is already tracked by Kestrane"));
      reject();
      continue;
    }
    auto user = replicaPathUser(ctx, *opened->db, req->VirtualStorage, req->ReplicaPath, req->RelativePath);
    if (!user) return Errorf("checking database: %w", user.error());
    // emplace leaves an existing entry alone and then sets first to false. If a.git and b.git both
    // name replica path r.git in one virtual storage, the second line is told that a.git uses it.
    // The entry is made even if this line is rejected below, so later clashes are still found.
    auto [named, first] = replicaPaths.emplace(std::pair{req->VirtualStorage, req->ReplicaPath}, req->RelativePath);
    // A clash with the database goes first, so a line gets at most one message about its replica
    // path.
    if (*user) {
      bad.errs.push_back(replicaPathInUse(req->ReplicaPath, **user));
    } else if (!first) {
      bad.errs.push_back(replicaPathInUse(req->ReplicaPath, named->second));
    }

    // Asked even when the replica path is already in use, so that one run reports both faults of
    // the line.
    auto exists = req->authoritativeRepositoryExists(ctx, logger, out, req->AuthoritativeStorage, *cfg);
    if (!exists) {
      bad.errs.push_back(Errorf("checking repository on disk: %w", exists.error()));
    } else if (!*exists) {
      bad.errs.push_back(NewError("not a valid git repository"));
    }
    if (!bad.errs.empty()) {
      reject();
      continue;
    }
    valid.push_back(std::move(*req));
  }

  if (!invalid.empty()) {
    printInvalidRequests(out, invalid, pathLines, inputPath);
    return NewError("invalid entries found, aborting");
  }
  // Each line read ends up in valid or in invalid, so this is reached only when the input had no
  // lines at all.
  if (valid.empty()) return Errorf("no repository information found in %q", inputPath);

  (void)out.Write("All repository details are correctly formatted\n");
  (void)out.Write(Sprintf("Tracking %v repositories in Kestrane DB...\n", lineNum));
  // No line was rejected if the run gets here, so the lineNum printed above equals the number of
  // requests in valid.
  const bool replicateImmediately = cmd.Bool("replicate-immediately");
  for (const trackRepositoryRequest& req : valid) {
    // Checks the node and the replica path once more for each request, since things may have
    // changed after the first pass. The requests share the open database and one logger.
    if (Error err = req.execRequest(ctx, opened->db, out, logger, replicateImmediately, *cfg)) {
      return Errorf("tracking repository %q: %w", req.RelativePath, err);
    }
  }
  return Error();
}

}  // namespace ostrel::cli::kestrane
