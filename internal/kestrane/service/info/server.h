// The router's information service: what the router's database knows of
// the repositories of its virtual storages and their replicas, and the
// changes an operator makes to it.
//
// Dataloss streams the repositories that lack an up-to-date replica able to
// serve as primary (and, when asked, those with any outdated assigned
// replica); GetRepositoryMetadata gives one repository's record;
// RepositoryReplicas asks the nodes for the checksums of a repository's
// assigned replicas; SetAuthoritativeStorage makes one replica the only
// up-to-date one; SetReplicationFactor changes how many storages are
// assigned; MarkUnverified has replicas verified again.
//
// Without a database the repository store keeps no records: what needs
// them (metadata, replica paths, verification marks) fails with
// FailedPrecondition.
//
// Thread safety: the record is immutable after construction; any number of
// calls may run at once.
#ifndef OSTREL_INTERNAL_KESTRANE_SERVICE_INFO_SERVER_H_
#define OSTREL_INTERNAL_KESTRANE_SERVICE_INFO_SERVER_H_

#include <memory>

#include "internal/kestrane/config/config.h"
#include "internal/kestrane/datastore/repository_store.h"
#include "internal/kestrane/nodes/nodes.h"
#include "internal/log/logger.h"
#include "kestrane.ostrel.h"

namespace ostrel::kestrane::service::info {

// The repositories' host assignments: the database's under the
// per-repository election, every configured storage under a legacy one.
using AssignmentStore = nodes::AssignmentStore;
// A repository's primary: the per-repository elector, or the legacy node
// manager.
using PrimaryGetter = nodes::PrimaryGetter;

class Server final : public KestraneInfoServiceServer {
 public:
  Server(config::Config conf, log::Logger logger, std::shared_ptr<const datastore::RepositoryStore> rs,
         std::shared_ptr<const AssignmentStore> assignmentStore, nodes::Connections conns,
         std::shared_ptr<const PrimaryGetter> primaryGetter);

  Error Dataloss(const DatalossRequest& req, rpc::ServerWriter<DatalossResponse>& stream) override;
  Result<GetRepositoryMetadataResponse> GetRepositoryMetadata(const Context& ctx,
                                                              const GetRepositoryMetadataRequest& req) override;
  Result<RepositoryReplicasResponse> RepositoryReplicas(const Context& ctx,
                                                        const RepositoryReplicasRequest& req) override;
  Result<SetAuthoritativeStorageResponse> SetAuthoritativeStorage(const Context& ctx,
                                                                  const SetAuthoritativeStorageRequest& req) override;
  Result<SetReplicationFactorResponse> SetReplicationFactor(const Context& ctx,
                                                            const SetReplicationFactorRequest& req) override;
  Result<MarkUnverifiedResponse> MarkUnverified(const Context& ctx, const MarkUnverifiedRequest& req) override;

 private:
  // The checksum of storage's replica at replicaPath, named by the request's
  // relative path.
  Result<RepositoryReplicasResponse::RepositoryDetails> repositoryDetails(const Context& ctx,
                                                                          const std::string& virtualStorage,
                                                                          const std::string& storage,
                                                                          const std::string& relativePath,
                                                                          const std::string& replicaPath) const;

  const config::Config conf_;
  const log::Logger logger_;
  const std::shared_ptr<const datastore::RepositoryStore> rs_;
  const std::shared_ptr<const AssignmentStore> assignmentStore_;
  const nodes::Connections conns_;
  const std::shared_ptr<const PrimaryGetter> primaryGetter_;
};

std::shared_ptr<Server> NewServer(config::Config conf, log::Logger logger,
                                  std::shared_ptr<const datastore::RepositoryStore> rs,
                                  std::shared_ptr<const AssignmentStore> assignmentStore, nodes::Connections conns,
                                  std::shared_ptr<const PrimaryGetter> primaryGetter);

}  // namespace ostrel::kestrane::service::info

#endif  // OSTREL_INTERNAL_KESTRANE_SERVICE_INFO_SERVER_H_
