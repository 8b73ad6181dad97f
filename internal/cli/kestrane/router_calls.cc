/*
 * Command actions that inspect or change repository state through the router's info service:
 * report data loss, name an authoritative storage, print one repository's metadata and mark
 * replicas unverified. Each action loads the configuration, dials through dialRouter, hands the
 * connection to closeOnReturn and only then makes its calls. The metadata and verify actions check
 * their flag combinations before dialling, so a bad combination fails without a connection.
 * Failures go back to the caller as errors, while reports go to the command's writer.
 */
#include "internal/cli/kestrane/router_calls.h"

#include <algorithm>
#include <ctime>
#include <memory>
#include <vector>

#include "internal/base/format.h"
#include "internal/cli/dial.h"
#include "internal/cli/kestrane/app.h"
#include "internal/log/logger.h"

namespace ostrel::cli::kestrane {

namespace k = ::ostrel::kestrane;

namespace {

// Closes the connection when the action returns, on every path.
class closeOnReturn {
 public:
  // The pointer must not be null, because the destructor calls Close through it unchecked. The
  // actions therefore build the guard only after testing the dial result.
  explicit closeOnReturn(std::shared_ptr<rpc::ClientConn> conn) : conn_(std::move(conn)) {}
  ~closeOnReturn() { conn_->Close(); }
  // A copy would call Close a second time on the same connection.
  closeOnReturn(const closeOnReturn&) = delete;
  closeOnReturn& operator=(const closeOnReturn&) = delete;

 private:
  std::shared_ptr<rpc::ClientConn> conn_;
};

// The router's connection: its own address from the configuration, dialled
// with the configuration's token. The two errors are wrapped by the caller's
// wording.
struct dialWording {
  const char* address;  // empty: unchanged
  // A format whose %w takes the underlying error, as does address when it is not empty.
  const char* dial;
};

Result<std::shared_ptr<rpc::ClientConn>> dialRouter(const Context& ctx, const k::config::Config& cfg,
                                                    const dialWording& wording) {
  auto address = getNodeAddress(cfg);
  if (!address) {
    // An empty format has no %w to carry the cause, so this case has to be split off before
    // Errorf.
    if (*wording.address == '\0') return std::unexpected(address.error());
    return std::unexpected(Errorf(wording.address, address.error()));
  }
  auto conn = cli::Dial(ctx, *address, cfg.auth.GetToken(), defaultDialTimeout);
  if (!conn) return std::unexpected(Errorf(wording.dial, conn.error()));
  return conn;
}

// With an address failure "x", the data-loss actions return "x" and the lookup actions return "get
// node address: x".
constexpr dialWording datalossWording{"", "error dialing: %w"};
constexpr dialWording lookupWording{"get node address: %w", "dial: %w"};

// One line of the data-loss report: two blanks a level.
void indentPrintln(Writer& w, int indent, const std::string& text) {
  (void)w.Write(std::string(static_cast<size_t>(indent) * 2, ' ') + text + "\n");
}

// Starts at level 2 because the caller prints the virtual storage at level 0 and "Repositories:"
// at level 1. Storage names land at level 4, which is eight blanks.
void printRepository(Writer& w, const DatalossResponse::Repository& repo) {
  indentPrintln(w, 2, Sprintf("%s%s:", repo.relative_path(), repo.unavailable() ? " (unavailable)" : ""));
  indentPrintln(w, 3, repo.primary().empty() ? std::string("No Primary") : Sprintf("Primary: %s", repo.primary()));
  // An assigned, unhealthy storage gets ", assigned host, unhealthy"; an unassigned, healthy one
  // gets nothing.
  const auto suffix = [](const DatalossResponse::Repository::Storage& s) {
    return std::string(s.assigned() ? ", assigned host" : "") + (s.healthy() ? "" : ", unhealthy");
  };
  indentPrintln(w, 3, "In-Sync Storages:");
  // The storages are walked twice, so each group keeps the response's order. Both headings appear
  // even when their group is empty.
  for (const auto& s : repo.storages()) {
    if (s.behind_by() == 0) indentPrintln(w, 4, s.name() + suffix(s));
  }
  indentPrintln(w, 3, "Outdated Storages:");
  for (const auto& s : repo.storages()) {
    if (s.behind_by() == 0) continue;
    // A behind_by of 1 gives "is behind by 1 change or less", and 3 gives "is behind by 3 changes
    // or less".
    indentPrintln(w, 4, Sprintf("%s is behind by %d change%s or less%s", s.name(), s.behind_by(),
                                s.behind_by() > 1 ? "s" : "", suffix(s)));
  }
}

// The -1 marker has to be tested first: with a repository generation of 5 it would otherwise read
// "-1, behind by 6 changes". Generations 5 and 3 give "3, behind by 2 changes"; an equal or higher
// replica generation counts as up to date.
std::string generationText(int64_t repositoryGeneration, int64_t replicaGeneration) {
  if (replicaGeneration == -1) return "replica not yet created";
  if (replicaGeneration < repositoryGeneration) {
    return Sprintf("%d, behind by %d changes", replicaGeneration, repositoryGeneration - replicaGeneration);
  }
  return Sprintf("%d, fully up to date", replicaGeneration);
}

}  // namespace

// Covers the one virtual storage given by flag, or every configured one if the flag is empty. The
// first error ends the command, and lines already written for earlier storages stay in the output.
Error datalossAction(const Context& ctx, Command& cmd, Env& env) {
  (void)log::ConfigureCommand();
  auto cfg = readConfig(cmd.String("config"), &env.secrets);
  if (!cfg) return cfg.error();

  std::vector<std::string> virtualStorages;
  if (std::string vs = cmd.String("virtual-storage"); !vs.empty()) {
    virtualStorages.push_back(std::move(vs));
  } else {
    for (const auto& vs : cfg->virtual_storages) virtualStorages.push_back(vs.name);
  }
  // Makes the report's order independent of the order in the configuration.
  std::sort(virtualStorages.begin(), virtualStorages.end());

  auto conn = dialRouter(ctx, *cfg, datalossWording);
  if (!conn) return conn.error();
  // Declared before the client and the streams, so it is destroyed after them and the connection
  // outlives its users.
  closeOnReturn closer(*conn);
  const KestraneInfoServiceClient client(*conn);
  const bool partially = cmd.Bool("partially-unavailable");
  Writer& out = cmd.Out();

  for (const std::string& vs : virtualStorages) {
    DatalossRequest req;
    req.set_virtual_storage(vs);
    req.set_include_partially_replicated(partially);
    auto stream = client.Dataloss(ctx, req);
    if (!stream) return Errorf("error checking: %w", stream.error());

    indentPrintln(out, 0, Sprintf("Virtual storage: %s", vs));
    // Spans the whole stream, not one response, since the all-clear line depends on every message
    // having been empty.
    bool printed = false;
    for (;;) {
      auto resp = stream->Recv();
      if (!resp) {
        // End of stream is the normal way out of the loop; other receive errors abort the command.
        if (Is(resp.error(), ErrEOF)) break;
        return Errorf("getting response: %w", resp.error());
      }
      // Skipping empty messages avoids a heading with nothing under it. Each non-empty message
      // prints its own heading.
      if (resp->repositories().empty()) continue;
      printed = true;
      indentPrintln(out, 1, "Repositories:");
      for (const auto& repo : resp->repositories()) printRepository(out, repo);
    }
    if (!printed) {
      indentPrintln(out, 1, partially ? "All repositories are fully available on all assigned storages!"
                                      : "All repositories are available!");
    }
  }
  return Error();
}

// Passes the three flags on as given and prints nothing on success.
Error acceptDatalossAction(const Context& ctx, Command& cmd, Env& env) {
  (void)log::ConfigureCommand();
  auto cfg = readConfig(cmd.String("config"), &env.secrets);
  if (!cfg) return cfg.error();
  auto conn = dialRouter(ctx, *cfg, datalossWording);
  if (!conn) return conn.error();
  closeOnReturn closer(*conn);

  SetAuthoritativeStorageRequest req;
  req.set_virtual_storage(cmd.String("virtual-storage"));
  req.set_relative_path(cmd.String("relative-path"));
  req.set_authoritative_storage(cmd.String("authoritative-storage"));
  if (auto resp = KestraneInfoServiceClient(*conn).SetAuthoritativeStorage(ctx, req); !resp) {
    // Only the message text goes into the exit error, so the wrapped cause is no longer reachable
    // from it.
    return ExitError(Errorf("set authoritative storage: %w", resp.error()).Message(), 1);
  }
  return Error();
}

Error metadataAction(const Context& ctx, Command& cmd, Env& env) {
  (void)log::ConfigureCommand();
  auto cfg = readConfig(cmd.String("config"), &env.secrets);
  if (!cfg) return cfg.error();

  const int64_t id = cmd.Int("repository-id");
  const std::string vs = cmd.String("virtual-storage");
  const std::string path = cmd.String("relative-path");
  GetRepositoryMetadataRequest req;
  // Zero means no ID was given, so an explicit 0 falls through to the path checks.
  if (id != 0) {
    if (!vs.empty() || !path.empty()) {
      return NewError("virtual storage and relative path can't be provided with a repository ID");
    }
    req.set_repository_id(id);
  } else if (vs.empty() && path.empty()) {
    // Tested ahead of the single-flag cases, which would otherwise report only the virtual storage
    // as lacking.
    return NewError("repository ID or virtual storage and relative path required");
  } else if (vs.empty()) {
    return NewError("virtual storage is required with relative path");
  } else if (path.empty()) {
    return NewError("relative path is required with virtual storage");
  } else {
    req.mutable_path()->set_virtual_storage(vs);
    req.mutable_path()->set_relative_path(path);
  }

  auto conn = dialRouter(ctx, *cfg, lookupWording);
  if (!conn) return conn.error();
  closeOnReturn closer(*conn);
  auto md = KestraneInfoServiceClient(*conn).GetRepositoryMetadata(ctx, req);
  if (!md) return Errorf("get metadata: %w", md.error());

  // The report is collected in full and written once, after the lookup has succeeded.
  std::string report = Sprintf("Repository ID: %d\n", md->repository_id());
  report += Sprintf("Virtual Storage: %q\n", md->virtual_storage());
  report += Sprintf("Relative Path: %q\n", md->relative_path());
  report += Sprintf("Replica Path: %q\n", md->replica_path());
  report += Sprintf("Primary: %q\n", md->primary());
  report += Sprintf("Generation: %d\n", md->generation());
  report += "Replicas:\n";
  for (const auto& replica : md->replicas()) {
    report += Sprintf("- Storage: %q\n", replica.storage());
    report += Sprintf("  Assigned: %v\n", replica.assigned());
    report += Sprintf("  Generation: %s\n", generationText(md->generation(), replica.generation()));
    report += Sprintf("  Healthy: %v\n", replica.healthy());
    report += Sprintf("  Valid Primary: %v\n", replica.valid_primary());
    report += Sprintf("  Verified At: %s\n", verifiedAtText(replica));
  }
  (void)cmd.Out().Write(report);
  return Error();
}

// Formats the time in UTC: seconds 0 with nanos 5000000 gives "1970-01-01 00:00:00.005 +0000 UTC".
// An absent or out-of-range timestamp gives "unverified".
std::string verifiedAtText(const GetRepositoryMetadataResponse::Replica& replica) {
  if (!replica.has_verified_at()) return "unverified";
  // The range a timestamp may hold: years 1 to 9999.
  constexpr int64_t kMinSeconds = -62135596800, kMaxSeconds = 253402300799;
  const int64_t seconds = replica.verified_at().seconds();
  const int32_t nanos = replica.verified_at().nanos();
  // The bounds also protect the code below: the year fits four digits, and nanos has at most nine
  // digits, so the unsigned padding count cannot wrap.
  if (seconds < kMinSeconds || seconds > kMaxSeconds || nanos < 0 || nanos > 999'999'999) return "unverified";

  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm utc{};
  gmtime_r(&t, &utc);
  // tm_year counts from 1900 and tm_mon from 0, hence the offsets.
  std::string out = Sprintf("%04d-%02d-%02d %02d:%02d:%02d", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                            utc.tm_hour, utc.tm_min, utc.tm_sec);
  if (nanos != 0) {
    std::string digits = std::to_string(nanos);
    // Leading zeros carry the place value: 5000000 becomes "005000000", then "005" once trailing
    // zeros are dropped. The non-zero test above guarantees that a digit remains to stop the
    // trimming.
    digits.insert(0, 9 - digits.size(), '0');
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + " +0000 UTC";
}

// Selects replicas by repository ID, by one storage within a virtual storage, or by a whole
// virtual storage, and sets just one of these in the request.
Error verifyAction(const Context& ctx, Command& cmd, Env& env) {
  (void)log::ConfigureCommand();
  auto cfg = readConfig(cmd.String("config"), &env.secrets);
  if (!cfg) return cfg.error();

  const int64_t id = cmd.Int("repository-id");
  const std::string vs = cmd.String("virtual-storage");
  const std::string storage = cmd.String("storage");
  MarkUnverifiedRequest req;
  if (id != 0) {
    if (!vs.empty() || !storage.empty()) {
      return NewError("virtual storage and storage can't be provided with a repository ID");
    }
    req.set_repository_id(id);
  } else if (!storage.empty()) {
    // The storage flag is examined before the virtual storage alone, so a request for one storage
    // is not widened to the whole virtual storage.
    if (vs.empty()) return NewError("virtual storage must be passed with storage");
    req.mutable_storage()->set_virtual_storage(vs);
    req.mutable_storage()->set_storage(storage);
  } else if (!vs.empty()) {
    req.set_virtual_storage(vs);
  } else {
    return NewError("(repository id), (virtual storage) or (virtual storage, storage) required");
  }

  auto conn = dialRouter(ctx, *cfg, lookupWording);
  if (!conn) return conn.error();
  closeOnReturn closer(*conn);
  auto resp = KestraneInfoServiceClient(*conn).MarkUnverified(ctx, req);
  if (!resp) return Errorf("verify replicas: %w", resp.error());
  (void)cmd.Out().Write(Sprintf("%d replicas marked unverified\n", resp->replicas_marked()));
  return Error();
}

}  // namespace ostrel::cli::kestrane
