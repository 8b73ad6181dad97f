// The standard health service (grpc.health.v1.Health), served through the
// same runtime and interceptors as every other service.
//
// Thread safety: all methods may be called concurrently.
#ifndef OSTREL_INTERNAL_GRPC_HEALTH_HEALTH_H_
#define OSTREL_INTERNAL_GRPC_HEALTH_HEALTH_H_

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

#include "grpc/health/v1/health.ostrel.h"

namespace ostrel::health {

using ServingStatus = grpc::health::v1::HealthCheckResponse_ServingStatus;

class Server final : public grpc::health::v1::HealthServer {
 public:
  // The overall status ("") starts as SERVING.
  Server();

  // Sets a service's status ("" is the server as a whole); ignored after
  // Shutdown until Resume.
  void SetServingStatus(const std::string& service, ServingStatus status);
  // Every service becomes NOT_SERVING and stays so.
  void Shutdown();
  // Every service becomes SERVING again.
  void Resume();

  Result<grpc::health::v1::HealthCheckResponse> Check(const Context& ctx,
                                                      const grpc::health::v1::HealthCheckRequest& req) override;
  Error Watch(const grpc::health::v1::HealthCheckRequest& req,
              rpc::ServerWriter<grpc::health::v1::HealthCheckResponse>& stream) override;

 private:
  void SetAllLocked(ServingStatus status);

  std::mutex mu_;
  std::condition_variable changed_;
  uint64_t version_ = 0;  // bumped on every change
  bool shutdown_ = false;
  std::map<std::string, ServingStatus> statuses_;
};

}  // namespace ostrel::health

#endif  // OSTREL_INTERNAL_GRPC_HEALTH_HEALTH_H_
