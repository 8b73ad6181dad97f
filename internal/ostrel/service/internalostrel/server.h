// The internal storage service: how tools work on whole storages rather
// than single repositories. It walks a storage's repositories with their
// modification times, scans which pools the repositories use, keeps the
// object-pool metadata store in step with what the `pool` tools found,
// lists the recorded pools and asks the platform which member is the
// upstream of each pool.
//
// The pool metadata store is optional: without one the two store RPCs fail
// with FailedPrecondition, and the scan records no broken pools.
//
// Thread safety: the record is immutable after construction; any number of
// calls may run at once, each handling its stream sequentially.
#ifndef OSTREL_INTERNAL_OSTREL_SERVICE_INTERNALOSTREL_SERVER_H_
#define OSTREL_INTERNAL_OSTREL_SERVICE_INTERNALOSTREL_SERVER_H_

#include <memory>

#include "internal/log/logger.h"
#include "internal/ostrel/service/dependencies.h"
#include "internal/ostrel/storage/relational/relational.h"
#include "internal/ostrel/storage/storage.h"
#include "internal/wendex/wendex.h"
#include "internal.ostrel.h"

namespace ostrel::service::internalostrel {

// The most pool paths one request to the platform carries.
inline constexpr size_t kUpstreamBatchSize = 500;

class server final : public InternalOstrelServer {
 public:
  explicit server(const service::Dependencies& deps);

  Error WalkRepos(const WalkReposRequest& req, rpc::ServerWriter<WalkReposResponse>& stream) override;
  Error ScanPoolMetadata(const ScanPoolMetadataRequest& req,
                         rpc::ServerWriter<ScanPoolMetadataResponse>& stream) override;
  Error StorePoolMetadata(rpc::ServerReader<StorePoolMetadataRequest, StorePoolMetadataResponse>& stream) override;
  Error ListPoolMetadata(const ListPoolMetadataRequest& req,
                         rpc::ServerWriter<ListPoolMetadataResponse>& stream) override;
  Error ListPoolUpstreams(rpc::ServerReaderWriter<ListPoolUpstreamsRequest, ListPoolUpstreamsResponse>& stream) override;

 private:
  log::Logger logger_;
  std::shared_ptr<const storages::Locator> locator_;
  std::shared_ptr<relational::PoolStore> poolStore_;
  std::shared_ptr<const wendex::Client> wendexClient_;
};

std::shared_ptr<server> NewServer(const service::Dependencies& deps);

}  // namespace ostrel::service::internalostrel

#endif  // OSTREL_INTERNAL_OSTREL_SERVICE_INTERNALOSTREL_SERVER_H_
