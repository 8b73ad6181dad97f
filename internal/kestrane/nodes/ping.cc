/*
 * Turns the configuration into one check per distinct address, runs the checks in parallel and
 * gathers the addresses that failed. newPingSet merges the storages of nodes that share an
 * address, and PingAll gives each resulting Ping a thread of its own. CheckNode dials, asks for
 * health and then compares storages, stopping at the first step that fails and leaving the reason
 * in err_. PingAll reads those errors only after the threads are joined, so err_ needs no lock.
 */
#include "internal/kestrane/nodes/ping.h"

#include <thread>

#include "auth/auth.h"
#include "grpc/health/v1/health.ostrel.h"
#include "internal/grpc/client/dial.h"
#include "internal/helper/text/text.h"
#include "server.ostrel.h"

namespace ostrel::kestrane::nodes {

void TextPrinter::Print(const std::string& line) {
  std::lock_guard lock(mu_);
  (void)w_->Write(line + "\n");
}

std::string PingError::Message() const {
  std::string joined;
  for (const std::string& address : UnhealthyAddresses) {
    if (!joined.empty()) joined += ", ";
    joined += address;
  }
  return Sprintf("the following nodes are not healthy: %s", joined);
}

std::vector<std::unique_ptr<Ping>> newPingSet(const config::Config& conf, Printer* printer, bool quiet) {
  std::vector<std::unique_ptr<Ping>> pings;
  std::map<std::string, Ping*> byAddress;
  for (const config::VirtualStorage& vs : conf.virtual_storages) {
    for (const config::Node& node : vs.nodes) {
      // A reference into the map: a new address yields a null entry, and the assignment below
      // fills it for later nodes.
      Ping*& ping = byAddress[node.address];
      if (ping == nullptr) {
        pings.push_back(std::make_unique<Ping>(node.address, printer, quiet));
        // The raw pointer stays valid while pings grows, because a reallocation moves the
        // unique_ptrs and not the Ping objects.
        ping = pings.back().get();
      }
      // For storage a1 listed at the same address under vs1 and then vs2, the entry for a1 becomes
      // [vs1, vs2].
      ping->storages_[node.storage].push_back(vs.name);
      ping->vStorages_.insert(vs.name);
      ping->token_ = node.token;
    }
  }
  return pings;
}

void Ping::CheckNode(const Context& ctx) {
  log("dialing...");
  std::vector<rpc::DialOption> opts{client::UnaryInterceptor(), client::StreamInterceptor()};
  if (!token_.empty()) opts.push_back(rpc::WithPerRPCCredentials(auth::RPCCredentialsV2(token_)));
  auto conn = client::New(ctx, address_, {client::WithGrpcOptions(std::move(opts))});
  if (!conn) {
    log("ERROR: dialing failed: %v", conn.error());
    err_ = conn.error();
    return;
  }
  // Closes the connection on each return below. It comes after the dial check, since a failed dial
  // has no connection to close.
  struct Closer {
    std::shared_ptr<rpc::ClientConn> c;
    ~Closer() { c->Close(); }
  } closer{*conn};

  log("dialed successfully!");
  log("checking health...");
  // A successful dial does not prove that the node can be reached: a missing socket, for example,
  // shows up only when this call fails.
  auto health = grpc::health::v1::HealthClient(*conn).Check(ctx, grpc::health::v1::HealthCheckRequest());
  if (!health) {
    log("ERROR: unable to request health check: %v", health.error());
    err_ = health.error();
    return;
  }
  if (health->status() != grpc::health::v1::HealthCheckResponse::SERVING) {
    err_ = Errorf("health check did not report serving, instead reported: %s",
                  grpc::health::v1::HealthCheckResponse::ServingStatus_Name(health->status()));
    log("ERROR: %v", err_);
    return;
  }

  log("SUCCESS: node is healthy!");
  log("checking consistency...");
  // isConsistent prints the particular causes itself, so err_ keeps just a general message.
  if (!isConsistent(ctx, *conn)) {
    err_ = NewError("consistency check failed");
    log("ERROR: %v", err_);
    return;
  }
  log("SUCCESS: node configuration is consistent!");
}

bool Ping::isConsistent(const Context& ctx, const std::shared_ptr<rpc::ClientConn>& conn) {
  if (storages_.empty()) {
    log("ERROR: current configuration has no storages");
    return false;
  }
  auto resp = ServerServiceClient(conn).ServerInfo(ctx, ServerInfoRequest());
  if (!resp) {
    log("ERROR: failed to receive state from the remote: %v", resp.error());
    return false;
  }
  if (resp->storage_statuses_size() == 0) {
    log("ERROR: remote has no configured storages");
    return false;
  }

  // Starts with the configured storages and loses each one that is confirmed; what remains after
  // the loop is an error. With a and b configured and only a served, b remains.
  std::set<ostrelStorage> unconfirmed;
  for (const auto& [storage, _] : storages_) unconfirmed.insert(storage);
  std::set<ostrelStorage> seen;
  bool consistent = true;
  for (const auto& status : resp->storage_statuses()) {
    auto configured = storages_.find(status.storage_name());
    // Storages the configuration does not place here are ignored. This comes before the duplicate
    // test, so repeats of them are ignored too.
    if (configured == storages_.end()) continue;
    if (!seen.insert(status.storage_name()).second) {
      log("ERROR: remote has duplicated storage: %q", status.storage_name());
      consistent = false;
      continue;
    }
    if (status.readable() && status.writeable()) {
      log("SUCCESS: confirmed Ostrel storage %q in virtual storages %v is served", status.storage_name(),
          configured->second);
      unconfirmed.erase(status.storage_name());
    } else {
      // The storage stays in unconfirmed, so it is named a second time by the loop below.
      log("ERROR: storage %q is not readable or writable", status.storage_name());
      consistent = false;
    }
  }
  for (const ostrelStorage& storage : unconfirmed) {
    log("ERROR: configured storage was not reported by remote: %q", storage);
    consistent = false;
  }
  return consistent;
}

Error PingAll(const Context& ctx, const config::Config& conf, Printer& printer, bool quiet) {
  auto pings = newPingSet(conf, &printer, quiet);
  {
    std::vector<std::jthread> tasks;
    tasks.reserve(pings.size());
    // Each task gets its own Ping pointer by value, as the loop variable changes while the threads
    // run.
    for (auto& ping : pings) tasks.emplace_back([&ctx, p = ping.get()] { p->CheckNode(ctx); });
  }
  std::vector<std::string> unhealthy;
  for (const auto& ping : pings) {
    if (ping->Error()) unhealthy.push_back(ping->Address());
  }
  if (unhealthy.empty()) return nullptr;
  return PingError(std::move(unhealthy));
}

}  // namespace ostrel::kestrane::nodes
