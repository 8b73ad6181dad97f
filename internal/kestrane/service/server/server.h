// The router's server service: a client asking the router what a server
// is, how full its storages are, whether it is ready and which key it signs
// with gets the router's answer, made from its nodes' answers, in which
// each virtual storage is one storage.
//
// ServerInfo asks one node of every virtual storage at once and reports the
// virtual storage under its own name with that node's state; a virtual
// storage whose node does not answer is left out (and logged), never failing
// the call. A virtual storage of several nodes gets a filesystem ID derived
// from its name alone, so that every router gives the same one. The caller's
// metadata goes on to the nodes, without its credentials: the nodes get
// their own tokens only.
//
// DiskStatistics and ServerSignature ask every node, one after another, and
// fail at the first node that does not answer; every node must hold the
// same signing key. ReadinessCheck runs the router's start-up checks all at
// once, quietly, and lists those that failed sorted by name.
//
// Nodes are taken in configuration order: virtual storages, then their
// nodes.
//
// Thread safety: the record is immutable after construction; any number of
// calls may run at once.
#ifndef OSTREL_INTERNAL_KESTRANE_SERVICE_SERVER_SERVER_H_
#define OSTREL_INTERNAL_KESTRANE_SERVICE_SERVER_SERVER_H_

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/kestrane/config/config.h"
#include "internal/kestrane/nodes/nodes.h"
#include "internal/kestrane/service/checks.h"
#include "internal/log/logger.h"
#include "server.ostrel.h"

namespace ostrel::kestrane::service::server {

// The filesystem ID of a virtual storage of several nodes: the name-based
// UUID (version 5, SHA-1) of its name in the router's namespace, in the
// canonical lower-case form.
std::string DeriveFilesystemID(std::string_view virtualStorage);

class Server final : public ServerServiceServer {
 public:
  Server(config::Config conf, log::Logger logger, nodes::Connections conns, std::vector<CheckFunc> checks);

  Result<ServerInfoResponse> ServerInfo(const Context& ctx, const ServerInfoRequest& req) override;
  Result<DiskStatisticsResponse> DiskStatistics(const Context& ctx, const DiskStatisticsRequest& req) override;
  Result<ReadinessCheckResponse> ReadinessCheck(const Context& ctx, const ReadinessCheckRequest& req) override;
  Result<ServerSignatureResponse> ServerSignature(const Context& ctx, const ServerSignatureRequest& req) override;

 private:
  struct virtualStorage {
    std::string name;
    // (storage, connection), in configuration order.
    std::vector<std::pair<std::string, std::shared_ptr<rpc::ClientConn>>> nodes;
  };

  const config::Config conf_;
  const log::Logger logger_;
  const std::vector<CheckFunc> checks_;
  // The connections, in configuration order; any the configuration does not
  // name follow in name order.
  std::vector<virtualStorage> storages_;
};

std::shared_ptr<Server> NewServer(config::Config conf, log::Logger logger, nodes::Connections conns,
                                  std::vector<CheckFunc> checks);

}  // namespace ostrel::kestrane::service::server

#endif  // OSTREL_INTERNAL_KESTRANE_SERVICE_SERVER_SERVER_H_
