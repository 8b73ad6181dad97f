#include "internal/ostrel/service/setup/setup.h"

#include <prometheus/counter.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <cmath>

#include "analysis.ostrel.h"
#include "backup.ostrel.h"
#include "blob.ostrel.h"
#include "cleanup.ostrel.h"
#include "commit.ostrel.h"
#include "conflicts.ostrel.h"
#include "diff.ostrel.h"
#include "grpc/health/v1/health.ostrel.h"
#include "hook.ostrel.h"
#include "internal.ostrel.h"
#include "internal/grpc/health/health.h"
#include "internal/grpc/reflection/reflection.h"
#include "internal/ostrel/service/commit/server.h"
#include "internal/ostrel/service/conflicts/server.h"
#include "internal/ostrel/service/diff/server.h"
#include "internal/ostrel/server/server.h"
#include "internal/ostrel/service/hook/server.h"
#include "internal/ostrel/service/operations/server.h"
#include "internal/ostrel/server/auth/auth.h"
#include "internal/ostrel/service/blob/server.h"
#include "internal/ostrel/service/ref/server.h"
#include "internal/ostrel/service/repository/server.h"

#include "internal/ostrel/service/remote/server.h"
#include "internal/ostrel/service/ssh/server.h"

#include "internal/ostrel/service/smarthttp/server.h"
#include "corvik/monitoring/registry.h"
#include "objectpool.ostrel.h"
#include "operations.ostrel.h"
#include "partition.ostrel.h"
#include "ref.ostrel.h"
#include "remote.ostrel.h"
#include "repository.ostrel.h"
#include "server.ostrel.h"
#include "smarthttp.ostrel.h"
#include "ssh.ostrel.h"

namespace ostrel::service::setup {

namespace {

// Passes registrations on and notes the services' names.
class RecordingRegistrar final : public rpc::ServiceRegistrar {
 public:
  explicit RecordingRegistrar(rpc::ServiceRegistrar& inner) : inner_(inner) {}
  void RegisterService(const rpc::ServiceDesc& desc, std::shared_ptr<void> impl) override {
    names_.push_back(desc.service_name);
    inner_.RegisterService(desc, std::move(impl));
  }
  const std::vector<std::string>& names() const { return names_; }

 private:
  rpc::ServiceRegistrar& inner_;
  std::vector<std::string> names_;
};

// n bounds from min to max, each the previous times the same factor.
std::vector<double> exponentialBucketsRange(double min, double max, int n) {
  const double factor = std::pow(max / min, 1.0 / (n - 1));
  std::vector<double> bounds;
  for (int i = 0; i < n; ++i) bounds.push_back(min * std::pow(factor, i));
  return bounds;
}

::prometheus::Family<::prometheus::Counter>& newPackfileNegotiationCounter(const std::string& subsystem) {
  return ::prometheus::BuildCounter()
      .Name("ostrel_" + subsystem + "_packfile_negotiation_requests_total")
      .Help("Total number of features used for packfile negotiations")
      .Register(*monitoring::DefaultRegistry());
}

::prometheus::Histogram& newPackfileNegotiationDeepenHistogram(const std::string& subsystem) {
  std::vector<double> bounds = {1, 2, 5, 10};
  for (double b : exponentialBucketsRange(20, 2147483646, 4)) bounds.push_back(b);
  bounds.push_back(2147483647);
  return ::prometheus::BuildHistogram()
      .Name("ostrel_" + subsystem + "_packfile_negotiation_deepen")
      .Help("Distribution of deepen values requested during packfile negotiation")
      .Register(*monitoring::DefaultRegistry())
      .Add({}, bounds);
}

::prometheus::Family<::prometheus::Counter>& newUploadPackServedBytesMetric(const std::string& subsystem) {
  return ::prometheus::BuildCounter()
      .Name("ostrel_" + subsystem + "_upload_pack_served_bytes_total")
      .Help("Total number of bytes served to clients during upload-pack, by clone type")
      .Register(*monitoring::DefaultRegistry());
}

::prometheus::Histogram& newReceivePackObjectsHistogram(const std::string& subsystem) {
  return ::prometheus::BuildHistogram()
      .Name("ostrel_" + subsystem + "_receive_pack_objects")
      .Help("Distribution of the number of objects in a packfile received during receive-pack")
      .Register(*monitoring::DefaultRegistry())
      .Add({}, exponentialBucketsRange(1, 10000000, 10));
}

// The SSH service's metrics: made once per process, so that the services
// of every RPC server update the same series.
std::vector<ssh::ServerOption> sshMetricOptions() {
  static auto& negotiation = newPackfileNegotiationCounter("ssh");
  static auto& deepen = newPackfileNegotiationDeepenHistogram("ssh");
  static auto& servedBytes = newUploadPackServedBytesMetric("ssh");
  static auto& receivedObjects = newReceivePackObjectsHistogram("ssh");
  return {ssh::WithPackfileNegotiationMetrics(negotiation), ssh::WithPackfileNegotiationDeepenMetrics(deepen),
          ssh::WithUploadPackServedBytesMetrics(servedBytes), ssh::WithReceivePackObjectsMetrics(receivedObjects)};
}

// The smart-HTTP metrics: made and registered once per process, shared by
// the service of every RPC server.
const std::shared_ptr<smarthttp::Metrics>& SmartHTTPMetrics() {
  static const std::shared_ptr<smarthttp::Metrics> metrics = [] {
    auto m = smarthttp::NewMetrics();
    monitoring::RegisterCollector(m);
    return m;
  }();
  return metrics;
}

}  // namespace

void RegisterAll(rpc::ServiceRegistrar& registrar, const Dependencies& deps) {
  RecordingRegistrar server(registrar);
  RegisterAnalysisServiceServer(server, std::make_shared<AnalysisServiceServer>());
  RegisterBackupServiceServer(server, std::make_shared<BackupServiceServer>());
  RegisterBlobServiceServer(server, blob::NewServer(deps));
  RegisterCleanupServiceServer(server, std::make_shared<CleanupServiceServer>());
  RegisterCommitServiceServer(server, commit::NewServer(deps));
  RegisterDiffServiceServer(server, diff::NewServer(deps.Logger, deps.StorageLocator, deps.GitCmdFactory,
                                                    deps.CatfileCache, deps.LocalRepositoryFactory));
  RegisterOperationServiceServer(server, operations::NewServer(deps));
  RegisterRefServiceServer(server, ref::NewServer(deps));
  RegisterRepositoryServiceServer(server, repository::NewServer(deps));
  RegisterSSHServiceServer(server, ssh::NewServer(deps, sshMetricOptions()));
  const std::shared_ptr<smarthttp::Metrics>& smartHTTPMetrics = SmartHTTPMetrics();
  RegisterSmartHTTPServiceServer(
      server, smarthttp::NewServer(deps, {smarthttp::WithPackfileNegotiationMetrics(smartHTTPMetrics->PackfileNegotiation),
                                          smarthttp::WithPackfileNegotiationDeepenMetrics(
                                              smartHTTPMetrics->PackfileNegotiationDeepen),
                                          smarthttp::WithUploadPackServedBytesMetrics(
                                              smartHTTPMetrics->UploadPackServedBytes),
                                          smarthttp::WithReceivePackObjectsMetrics(
                                              smartHTTPMetrics->ReceivePackObjects)}));
  RegisterConflictsServiceServer(server, conflicts::NewServer(deps));
  RegisterRemoteServiceServer(server, remote::NewServer(deps));
  RegisterServerServiceServer(server, std::make_shared<ServerServiceServer>());
  RegisterObjectPoolServiceServer(server, std::make_shared<ObjectPoolServiceServer>());
  const auto* rpcServer = dynamic_cast<const ::ostrel::server::Server*>(&registrar);
  hook::RegisterHookService(server, deps, rpcServer != nullptr && rpcServer->Internal());
  RegisterInternalOstrelServer(server, std::make_shared<InternalOstrelServer>());
  RegisterPartitionServiceServer(server, std::make_shared<PartitionServiceServer>());

  grpc::health::v1::RegisterHealthServer(
      server, std::make_shared<auth::UnauthenticatedHealthService>(std::make_shared<health::Server>()));

  std::vector<std::string> services = server.names();
  services.push_back(grpc::reflection::v1alpha::ServerReflection_ServiceDesc().service_name);
  grpc::reflection::v1alpha::RegisterServerReflectionServer(
      server, std::make_shared<reflection::Server>(std::move(services)));
}

}  // namespace ostrel::service::setup
