// The server information service: what this server is and how its storages
// are doing. ServerInfo answers the build's version, the Git version of the
// call's Git build and, per configured storage in configuration order,
// whether its directory is readable and writeable by its owner bits, the
// type of its file system and the identifier of its metadata file;
// DiskStatistics the used and available bytes of each storage's file
// system; ReadinessCheck that the server is ready; ServerSignature the
// public key of the commit signing key, read from its file on every call.
//
// A storage that is missing or unreadable never fails a call: its problems
// are logged and show in its fields.
//
// Thread safety: the record is immutable after construction; any number of
// calls may run at once.
#ifndef OSTREL_INTERNAL_OSTREL_SERVICE_SERVER_SERVER_H_
#define OSTREL_INTERNAL_OSTREL_SERVICE_SERVER_SERVER_H_

#include <memory>
#include <string>
#include <vector>

#include "internal/git/gitcmd/factory.h"
#include "internal/log/logger.h"
#include "internal/ostrel/config/config.h"
#include "internal/ostrel/service/dependencies.h"
#include "server.ostrel.h"

namespace ostrel::service::server {

class Server final : public ServerServiceServer {
 public:
  explicit Server(const service::Dependencies& deps);

  Result<ServerInfoResponse> ServerInfo(const Context& ctx, const ServerInfoRequest& request) override;
  Result<DiskStatisticsResponse> DiskStatistics(const Context& ctx, const DiskStatisticsRequest& request) override;
  Result<ReadinessCheckResponse> ReadinessCheck(const Context& ctx, const ReadinessCheckRequest& request) override;
  Result<ServerSignatureResponse> ServerSignature(const Context& ctx, const ServerSignatureRequest& request) override;

 private:
  log::Logger logger_;
  std::shared_ptr<gitcmd::CommandFactory> gitCmdFactory_;
  std::vector<config::Storage> storages_;
  // The primary commit signing key's file; empty when none is configured.
  std::string signingKey_;
};

// The service's record for RegisterAll.
std::shared_ptr<Server> NewServer(const service::Dependencies& deps);

}  // namespace ostrel::service::server

#endif  // OSTREL_INTERNAL_OSTREL_SERVICE_SERVER_SERVER_H_
