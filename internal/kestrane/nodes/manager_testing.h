// Fixtures of the node manager's tests: a health service of our own on a
// socket, for the answers a real server gives only when it fails, and node
// statuses over plain connections.
#ifndef OSTREL_INTERNAL_KESTRANE_NODES_MANAGER_TESTING_H_
#define OSTREL_INTERNAL_KESTRANE_NODES_MANAGER_TESTING_H_

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/grpc/health/health.h"
#include "internal/grpc/protoregistry/protoregistry.h"
#include "internal/grpc/rpc/server.h"
#include "internal/kestrane/nodes/manager.h"
#include "internal/testhelper/rpc.h"

namespace ostrel::kestrane::nodes::nodestest {

struct HealthNode {
  explicit HealthNode(grpc::health::v1::HealthCheckResponse::ServingStatus status) {
    health->SetServingStatus("", status);
    grpc::health::v1::RegisterHealthServer(server, health);
    unix = std::make_unique<testhelper::UnixServer>(server);  // starts the server
  }
  const std::string& address() const { return unix->address(); }
  void Serve(bool serving) {
    health->SetServingStatus("", serving ? grpc::health::v1::HealthCheckResponse::SERVING
                                         : grpc::health::v1::HealthCheckResponse::NOT_SERVING);
  }

  std::shared_ptr<health::Server> health = std::make_shared<health::Server>();
  rpc::Server server;
  std::unique_ptr<testhelper::UnixServer> unix;
};

// A node status over a plain connection to address.
inline std::shared_ptr<nodeStatus> StatusOf(const std::string& storage, const std::string& address,
                                            std::shared_ptr<tracker::ErrorTracker> errors = nullptr,
                                            log::Logger logger = log::Logger()) {
  const config::Node node{.storage = storage, .address = address};
  auto conn = Dial(Context(), node, protoregistry::OstrelProtoPreregistered(), errors, nullptr, nullptr, logger);
  EXPECT_TRUE(conn) << conn.error().Message();
  return std::make_shared<nodeStatus>(node, conn.value_or(nullptr), logger, nullptr, errors);
}

}  // namespace ostrel::kestrane::nodes::nodestest

#endif  // OSTREL_INTERNAL_KESTRANE_NODES_MANAGER_TESTING_H_
