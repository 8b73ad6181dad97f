/*
 * Builds the services from one dependency record and registers them through a wrapper that
 * forwards to the real registrar and keeps each service's name and descriptor. The recorded names
 * become the list that reflection answers with, and the recorded descriptors drive the set-up of
 * the metrics, so no second list of services has to be kept in step. This makes the order matter:
 * the names are read once the other services are in, and the descriptors only after reflection has
 * gone through the wrapper too. Transfer metrics sit in function-local statics because the
 * services are rebuilt for each server while the metrics registry is shared.
 */
#include "internal/ostrel/service/setup/setup.h"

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
#include "internal/git/stats/metrics.h"
#include "internal/grpc/grpcmetrics/grpcmetrics.h"
#include "internal/grpc/health/health.h"
#include "internal/grpc/reflection/reflection.h"
#include "internal/ostrel/service/analysis/server.h"
#include "internal/ostrel/service/backup/server.h"
#include "internal/ostrel/service/commit/server.h"
#include "internal/ostrel/service/conflicts/server.h"
#include "internal/ostrel/service/diff/server.h"
#include "internal/ostrel/server/server.h"
#include "internal/ostrel/service/hook/server.h"
#include "internal/ostrel/service/internalostrel/server.h"
#include "internal/ostrel/service/objectpool/server.h"
#include "internal/ostrel/service/operations/server.h"
#include "internal/ostrel/service/partition/server.h"
#include "internal/ostrel/server/auth/auth.h"
#include "internal/ostrel/service/blob/server.h"
#include "internal/ostrel/service/cleanup/server.h"
#include "internal/ostrel/service/ref/server.h"
#include "internal/ostrel/service/repository/server.h"
#include "internal/ostrel/service/server/server.h"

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

// Passes registrations on and notes the services.
class RecordingRegistrar final : public rpc::ServiceRegistrar {
 public:
  explicit RecordingRegistrar(rpc::ServiceRegistrar& inner) : inner_(inner) {}
  // Keeps copies of the name and descriptor but no hold on impl, which is moved on to the wrapped
  // registrar. A service registered directly on the inner registrar would work but be absent from
  // both the reflection list and the zeroed metrics.
  void RegisterService(const rpc::ServiceDesc& desc, std::shared_ptr<void> impl) override {
    names_.push_back(desc.service_name);
    descs_.push_back(desc);
    inner_.RegisterService(desc, std::move(impl));
  }
  const std::vector<std::string>& names() const { return names_; }
  const std::vector<rpc::ServiceDesc>& descs() const { return descs_; }

 private:
  // A reference, so the wrapper must not outlive the registrar; RegisterAll keeps it on the stack.
  rpc::ServiceRegistrar& inner_;
  std::vector<std::string> names_;
  std::vector<rpc::ServiceDesc> descs_;
};

// The SSH service's metrics: made once per process, so that the services
// of every RPC server update the same series.
std::vector<ssh::ServerOption> sshMetricOptions() {
  // Initialised on the first call, under the language's guarantee for concurrent first calls, and
  // kept until the process exits, so options that refer to its members stay valid for any server.
  static const stats::TransferMetrics m =
      stats::NewTransferMetrics(monitoring::DefaultRegistry(), "ssh", stats::RangeEnd::computed);
  return {ssh::WithPackfileNegotiationMetrics(*m.PackfileNegotiation),
          ssh::WithPackfileNegotiationDeepenMetrics(*m.PackfileNegotiationDeepen),
          ssh::WithUploadPackServedBytesMetrics(*m.UploadPackServedBytes),
          ssh::WithReceivePackObjectsMetrics(*m.ReceivePackObjects)};
}

// The smart-HTTP service's metrics, made once per process in the same way.
std::vector<smarthttp::ServerOpt> smartHTTPMetricOptions() {
  // These options take the members as they are, while the SSH ones above take what the members
  // point to.
  static const stats::TransferMetrics m = smarthttp::NewMetrics(monitoring::DefaultRegistry());
  return {smarthttp::WithPackfileNegotiationMetrics(m.PackfileNegotiation),
          smarthttp::WithPackfileNegotiationDeepenMetrics(m.PackfileNegotiationDeepen),
          smarthttp::WithUploadPackServedBytesMetrics(m.UploadPackServedBytes),
          smarthttp::WithReceivePackObjectsMetrics(m.ReceivePackObjects)};
}

}  // namespace

void RegisterAll(rpc::ServiceRegistrar& registrar, const Dependencies& deps) {
  RecordingRegistrar server(registrar);
  RegisterAnalysisServiceServer(server, analysis::NewServer(deps));
  RegisterBackupServiceServer(server, backup::NewServer(deps));
  RegisterBlobServiceServer(server, blob::NewServer(deps));
  RegisterCleanupServiceServer(server, cleanup::NewServer(deps));
  RegisterCommitServiceServer(server, commit::NewServer(deps));
  RegisterDiffServiceServer(server, diff::NewServer(deps.Logger, deps.StorageLocator, deps.GitCmdFactory,
                                                    deps.CatfileCache, deps.LocalRepositoryFactory));
  RegisterOperationServiceServer(server, operations::NewServer(deps));
  RegisterRefServiceServer(server, ref::NewServer(deps));
  RegisterRepositoryServiceServer(server, repository::NewServer(deps));
  RegisterSSHServiceServer(server, ssh::NewServer(deps, sshMetricOptions()));
  RegisterSmartHTTPServiceServer(server, smarthttp::NewServer(deps, smartHTTPMetricOptions()));
  RegisterConflictsServiceServer(server, conflicts::NewServer(deps));
  RegisterRemoteServiceServer(server, remote::NewServer(deps));
  // The local variable does not hide the namespace here, since a name before :: is looked up only
  // among namespaces, types and templates.
  RegisterServerServiceServer(server, server::NewServer(deps));
  RegisterObjectPoolServiceServer(server, objectpool::NewServer(deps));
  // The cast looks at the registrar passed in, because the wrapper is never a Server. Any other
  // kind of registrar gives null, and the hook service is then told it is not on the internal
  // server. The leading :: is needed: from this namespace, plain server would find
  // ostrel::service::server first.
  const auto* rpcServer = dynamic_cast<const ::ostrel::server::Server*>(&registrar);
  hook::RegisterHookService(server, deps, rpcServer != nullptr && rpcServer->Internal());
  RegisterInternalOstrelServer(server, internalostrel::NewServer(deps));
  RegisterPartitionServiceServer(server, partition::NewServer(deps));

  grpc::health::v1::RegisterHealthServer(
      server, std::make_shared<auth::UnauthenticatedHealthService>(std::make_shared<health::Server>()));

  // A copy taken at this point holds the eighteen schema services and health, nineteen names.
  // Reflection needs its list before it can be registered, so its own name is added by hand as the
  // twentieth.
  std::vector<std::string> services = server.names();
  services.push_back(grpc::reflection::v1alpha::ServerReflection_ServiceDesc().service_name);
  // Going through the wrapper once more adds nothing to the list just moved away, but it records
  // the descriptor that the loop below needs for reflection's own series.
  grpc::reflection::v1alpha::RegisterServerReflectionServer(
      server, std::make_shared<reflection::Server>(std::move(services)));

  // Every method's series exist before its first call, so that rates and
  // absent-series alerts work from the start.
  for (const rpc::ServiceDesc& desc : server.descs()) grpcmetrics::DefaultServerMetrics().InitializeMetrics(desc);
}

}  // namespace ostrel::service::setup
