/*
 * Answers calls about the server as a whole by asking the nodes behind the router and joining
 * their answers into one. The constructor arranges the connections once into storages_, a list of
 * virtual storages with at least one node each, and the methods afterwards only read it.
 * ServerInfo asks the first node of each virtual storage in parallel and leaves out those that
 * fail. DiskStatistics and ServerSignature ask every node in turn and stop at the first failure.
 * ReadinessCheck goes through checks_ instead and runs them in parallel.
 */
#include "internal/kestrane/service/server/server.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "internal/base/io.h"
#include "internal/grpc/metadata/metadata.h"

namespace ostrel::kestrane::service::server {

namespace {

using StorageStatus = ServerInfoResponse::StorageStatus;
using UUID = std::array<unsigned char, 16>;

// Gives 0 to 15 for a digit of either case, so 'c' and 'C' are both 12, and -1 for other
// characters.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The canonical text of a UUID: 36 characters, fixed. Aborts on anything
// else, as only constants are parsed.
UUID mustParseUUID(std::string_view text) {
  UUID out{};
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') throw std::logic_error("invalid UUID");
      continue;
    }
    const int hi = hexValue(text[i]);
    // Two characters make one byte, "1e" becoming 0x1e. Text that ends after the first of them
    // yields -1 and is refused, without a read past the end.
    const int lo = i + 1 < text.size() ? hexValue(text[i + 1]) : -1;
    // The test of n comes before the write below, so text with too many digits throws instead of
    // writing past the 16 bytes.
    if (hi < 0 || lo < 0 || n == out.size()) throw std::logic_error("invalid UUID");
    out[n++] = static_cast<unsigned char>(hi << 4 | lo);
    ++i;
  }
  if (n != out.size() || text.size() != 36) throw std::logic_error("invalid UUID");
  return out;
}

// The namespace of the filesystem IDs of virtual storages.
const UUID& filesystemIDNamespace() {
  // Parsed on first use. Initialisation of a local static is thread-safe, which matters because
  // the parallel tasks of ServerInfo reach it through DeriveFilesystemID.
  static const UUID ns = mustParseUUID("1ef1a8c6-cf52-4d0a-92a6-ca643e8bc7c5");
  return ns;
}

std::string formatUUID(const UUID& u) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < u.size(); ++i) {
    // These positions count bytes, not characters: 4, 6, 8 and 10 bytes are the 8-4-4-4-12 digit
    // groups that mustParseUUID reads.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[u[i] >> 4]);
    out.push_back(kHex[u[i] & 0x0f]);
  }
  return out;
}

// The filled slots, in slot order.
std::vector<StorageStatus> filterEmptyStorageStatuses(std::vector<std::optional<StorageStatus>>& slots) {
  std::vector<StorageStatus> out;
  for (auto& slot : slots) {
    if (slot) out.push_back(std::move(*slot));
  }
  return out;
}

// The request's timeout when it is a valid, positive duration.
std::optional<Duration> positiveTimeout(const ReadinessCheckRequest& req) {
  // No value means that the caller adds no deadline. A malformed, zero or negative timeout is
  // treated like an absent one and is not an error.
  if (!req.has_timeout()) return std::nullopt;
  // The bounds of a valid duration message: about 10,000 years, nanoseconds
  // of the seconds' sign.
  constexpr int64_t kMaxSeconds = 315'576'000'000;
  const int64_t seconds = req.timeout().seconds();
  const int32_t nanos = req.timeout().nanos();
  if (seconds < -kMaxSeconds || seconds > kMaxSeconds) return std::nullopt;
  if (nanos <= -1'000'000'000 || nanos >= 1'000'000'000) return std::nullopt;
  if ((seconds < 0 && nanos > 0) || (seconds > 0 && nanos < 0)) return std::nullopt;
  if (seconds < 0 || (seconds == 0 && nanos <= 0)) return std::nullopt;
  // Longer than a signed 64-bit count of nanoseconds holds: the longest.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // Past the checks above nanos is not negative, so the subtraction cannot overflow. The limit is
  // 9,223,372,036 seconds and 854,775,807 nanoseconds; one nanosecond more gives the longest
  // duration instead of a wrapped product.
  if (seconds > (kMax - nanos) / 1'000'000'000) return Duration(kMax);
  return Duration(seconds * 1'000'000'000 + nanos);
}

}  // namespace

// Hashes the namespace's 16 bytes followed by the name and keeps the first 16 of the digest's 20
// bytes. The result depends on nothing else, so a virtual storage has the same ID in every
// process, and a change to the namespace would change all of them.
std::string DeriveFilesystemID(std::string_view virtualStorage) {
  const UUID& ns = filesystemIDNamespace();
  std::string data(reinterpret_cast<const char*>(ns.data()), ns.size());
  data.append(virtualStorage);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha1(), nullptr) != 1 || len < 16) {
    throw std::runtime_error("SHA-1 digest failed");
  }
  UUID u{};
  std::copy(digest, digest + u.size(), u.begin());
  // Only the marker bits are replaced: 0xab becomes 0x5b here, and 0xff becomes 0xbf in the next
  // line.
  u[6] = static_cast<unsigned char>((u[6] & 0x0f) | 0x50);  // version 5
  u[8] = static_cast<unsigned char>((u[8] & 0x3f) | 0x80);  // the RFC's variant
  return formatUUID(u);
}

// Takes conns by value and uses it up: what the configuration names is removed, so the remainder
// is what it does not name. With "a" configured as n1, n2 and connections a: n1, n2, n3 and b: n4,
// the result is a: n1, n2, n3, then b: n4.
Server::Server(config::Config conf, log::Logger logger, nodes::Connections conns, std::vector<CheckFunc> checks)
    : conf_(std::move(conf)), logger_(std::move(logger)), checks_(std::move(checks)) {
  // Configuration order first, then whatever the configuration does not
  // name, so that every connection is asked.
  for (const config::VirtualStorage& vs : conf_.virtual_storages) {
    auto conn = conns.find(vs.name);
    if (conn == conns.end()) continue;
    virtualStorage entry{vs.name, {}};
    for (const config::Node& node : vs.nodes) {
      if (auto c = conn->second.find(node.storage); c != conn->second.end()) {
        entry.nodes.emplace_back(c->first, c->second);
        conn->second.erase(c);
      }
    }
    for (auto& [storage, c] : conn->second) entry.nodes.emplace_back(storage, c);
    conns.erase(conn);
    // Virtual storages without a connection are left out. ServerInfo takes nodes.front() unchecked
    // and depends on this.
    if (!entry.nodes.empty()) storages_.push_back(std::move(entry));
  }
  for (auto& [name, byStorage] : conns) {
    virtualStorage entry{name, {}};
    for (auto& [storage, c] : byStorage) entry.nodes.emplace_back(storage, c);
    if (!entry.nodes.empty()) storages_.push_back(std::move(entry));
  }
}

std::shared_ptr<Server> NewServer(config::Config conf, log::Logger logger, nodes::Connections conns,
                                  std::vector<CheckFunc> checks) {
  return std::make_shared<Server>(std::move(conf), std::move(logger), std::move(conns), std::move(checks));
}

Result<ServerInfoResponse> Server::ServerInfo(const Context& ctx, const ServerInfoRequest&) {
  // The caller's metadata goes on to the nodes; its credentials do not.
  const Context outgoing = metadata::IncomingToOutgoing(ctx);

  // Each task writes only the slot of its own index, so no lock is needed and the answer keeps the
  // order of storages_ whichever node replies first. Slots and versions are declared outside the
  // block below because the tasks must end before them.
  std::vector<std::optional<StorageStatus>> slots(storages_.size());
  std::once_flag versionsOnce;
  std::string serverVersion, gitVersion;
  {
    std::vector<std::jthread> tasks;
    tasks.reserve(storages_.size());
    for (size_t i = 0; i < storages_.size(); ++i) {
      // The index is captured by value, since the loop changes it while earlier tasks are still
      // running.
      tasks.emplace_back([&, i] {
        const virtualStorage& vs = storages_[i];
        const auto& [storage, conn] = vs.nodes.front();
        auto resp = NewServerServiceClient(conn).ServerInfo(outgoing, ServerInfoRequest());
        if (!resp) {
          logger_.WithField("storage", storage).WithError(resp.error()).ErrorContext(ctx, "error getting server info");
          return;
        }
        // The versions come from whichever node answers first. They are read only after the block
        // has joined the tasks, and stay empty if no node answered.
        std::call_once(versionsOnce, [&] {
          serverVersion = resp->server_version();
          gitVersion = resp->git_version();
        });
        for (const StorageStatus& status : resp->storage_statuses()) {
          // A node may report several storages; only the one it was asked for counts. If it is not
          // among them, the slot stays empty and the virtual storage is missing from the answer.
          if (status.storage_name() != storage) continue;
          StorageStatus merged = status;
          merged.set_storage_name(vs.name);
          merged.set_replication_factor(static_cast<uint32_t>(vs.nodes.size()));
          // A single node keeps the filesystem ID it reported. With several, that ID would
          // describe only the node asked, so one derived from the virtual storage's name replaces
          // it.
          if (vs.nodes.size() > 1) merged.set_filesystem_id(DeriveFilesystemID(vs.name));
          slots[i] = std::move(merged);
          break;
        }
      });
    }
  }  // every task has ended

  ServerInfoResponse resp;
  resp.set_server_version(serverVersion);
  resp.set_git_version(gitVersion);
  for (StorageStatus& status : filterEmptyStorageStatuses(slots)) *resp.add_storage_statuses() = std::move(status);
  return resp;
}

// Statuses are passed on under the nodes' own storage names, unlike in ServerInfo. One failing
// node fails the whole call, and what was gathered before it is dropped.
Result<DiskStatisticsResponse> Server::DiskStatistics(const Context& ctx, const DiskStatisticsRequest&) {
  DiskStatisticsResponse resp;
  for (const virtualStorage& vs : storages_) {
    for (const auto& [storage, conn] : vs.nodes) {
      auto stats = NewServerServiceClient(conn).DiskStatistics(ctx, DiskStatisticsRequest());
      if (!stats) return std::unexpected(Errorf("error when requesting disk statistics from internal storage %v", storage));
      for (const auto& status : stats->storage_statuses()) *resp.add_storage_statuses() = status;
    }
  }
  return resp;
}

Result<ReadinessCheckResponse> Server::ReadinessCheck(const Context& ctx, const ReadinessCheckRequest& req) {
  Context checkCtx = ctx;
  // Does nothing unless a timeout replaces it, so it can be called at the end in either case.
  CancelFunc cancel = [] {};
  if (auto timeout = positiveTimeout(req)) std::tie(checkCtx, cancel) = WithTimeout(ctx, *timeout);

  // One slot per check, written by its own task only.
  std::vector<std::optional<ReadinessCheckResponse::Failure::Response>> results(checks_.size());
  {
    auto discard = std::make_shared<DiscardWriter>();
    std::vector<std::jthread> tasks;
    tasks.reserve(checks_.size());
    for (size_t i = 0; i < checks_.size(); ++i) {
      // The check is built here, on the calling thread, when the lambda is created; only Run
      // happens in the task. What the checks print is discarded, and only their errors are
      // reported.
      tasks.emplace_back([&, i, check = checks_[i](conf_, discard, true)] {
        if (Error err = check.Run(checkCtx)) {
          ReadinessCheckResponse::Failure::Response failure;
          failure.set_name(check.Name);
          failure.set_error_message(err.Message());
          results[i] = std::move(failure);
        }
      });
    }
  }  // every check has ended
  // Called only after the tasks have been joined, as cancelling earlier would cut running checks
  // short.
  cancel();

  std::vector<ReadinessCheckResponse::Failure::Response> failures;
  for (auto& r : results) {
    if (r) failures.push_back(std::move(*r));
  }
  ReadinessCheckResponse resp;
  if (failures.empty()) {
    // Asking for the mutable message is what marks it as set, though it has no content.
    resp.mutable_ok_response();
    return resp;
  }
  // Failures are ordered by name, and those with equal names stay in the order of checks_, so the
  // answer does not depend on which check ended first.
  std::stable_sort(failures.begin(), failures.end(),
                   [](const auto& a, const auto& b) { return a.name() < b.name(); });
  for (auto& f : failures) *resp.mutable_failure_response()->add_failed_checks() = std::move(f);
  return resp;
}

// All nodes must present the same public key. The first answer is kept, each later one is compared
// with it, and one that differs or fails ends the call with an error naming its storage.
Result<ServerSignatureResponse> Server::ServerSignature(const Context& ctx, const ServerSignatureRequest&) {
  std::optional<ServerSignatureResponse> first;
  for (const virtualStorage& vs : storages_) {
    for (const auto& [storage, conn] : vs.nodes) {
      auto resp = NewServerServiceClient(conn).ServerSignature(ctx, ServerSignatureRequest());
      if (!resp) return std::unexpected(Errorf("request signature from Kestrane storage %q: %w", storage, resp.error()));
      if (!first) {
        first = std::move(*resp);
      } else if (resp->public_key() != first->public_key()) {
        return std::unexpected(Errorf("signature mismatch with Kestrane storage %q", storage));
      }
    }
  }
  // Without any connected node there is nothing to compare, and the answer is an empty response
  // instead of an error.
  return first.value_or(ServerSignatureResponse());
}

}  // namespace ostrel::kestrane::service::server
