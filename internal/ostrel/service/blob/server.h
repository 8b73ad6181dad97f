// The blob service: reads blobs by object ID or by revision and path, lists
// the blobs reachable from revisions or stored in a repository, and finds
// Git LFS pointers among them.
//
// Every RPC only reads. Each builds a repository handle from its request and
// borrows `cat-file` readers from the server's process cache, giving them
// back on every way out; content streams through one 32 KiB copy buffer, so
// no message carries more than 32,768 bytes of one blob.
//
// Thread safety: the server holds only shared, immutable dependencies; its
// handlers may run concurrently, each with its own handle and readers.
#ifndef OSTREL_INTERNAL_OSTREL_SERVICE_BLOB_SERVER_H_
#define OSTREL_INTERNAL_OSTREL_SERVICE_BLOB_SERVER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "blob.ostrel.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/git/catfile/cache.h"
#include "internal/git/gitpipe/pipeline.h"
#include "internal/git/localrepo/repo.h"
#include "internal/log/logger.h"
#include "internal/ostrel/service/dependencies.h"
#include "internal/ostrel/storage/storage.h"

namespace ostrel::blob {

// The content copy buffer: the largest piece of a blob one message carries.
inline constexpr size_t kCopyBufferSize = 32 * 1024;

// Candidate size bound of LFS pointers: larger blobs are never examined.
inline constexpr int64_t kLFSPointerMaxSize = 200;

class Server final : public BlobServiceServer {
 public:
  explicit Server(const service::Dependencies& deps);

  Error GetBlob(const GetBlobRequest& request, rpc::ServerWriter<GetBlobResponse>& stream) override;
  Error GetBlobs(const GetBlobsRequest& request, rpc::ServerWriter<GetBlobsResponse>& stream) override;
  Error ListBlobs(const ListBlobsRequest& request, rpc::ServerWriter<ListBlobsResponse>& stream) override;
  Error ListAllBlobs(const ListAllBlobsRequest& request, rpc::ServerWriter<ListAllBlobsResponse>& stream) override;
  Error ListLFSPointers(const ListLFSPointersRequest& request,
                        rpc::ServerWriter<ListLFSPointersResponse>& stream) override;
  Error ListAllLFSPointers(const ListAllLFSPointersRequest& request,
                           rpc::ServerWriter<ListAllLFSPointersResponse>& stream) override;
  Error GetLFSPointers(const GetLFSPointersRequest& request, rpc::ServerWriter<GetLFSPointersResponse>& stream) override;

 private:
  // Called once per item of a blob listing: the object ID and size on a
  // blob's first item (empty and 0 on the others), a piece of content and
  // the name the listing carried along.
  using blobCallback =
      std::function<Error(const std::string& oid, int64_t size, std::string_view data, const std::string& path)>;

  // Turns the objects ids names into blob items: headers only when
  // bytesLimit is 0 (from infos when given), otherwise up to bytesLimit
  // bytes of content of each (all of it when negative). Stops after limit
  // objects unless limit is 0.
  Error processBlobs(const Context& ctx, localrepo::Repo& repo, std::shared_ptr<gitpipe::ObjectIterator> ids,
                     std::shared_ptr<gitpipe::CatfileInfoIterator> infos, uint32_t limit, int64_t bytesLimit,
                     const blobCallback& callback);

  log::Logger logger_;
  std::shared_ptr<const storages::Locator> locator_;
  std::shared_ptr<catfile::Cache> catfileCache_;
  localrepo::Factory repoFactory_;
};

// The service's record for RegisterAll.
std::shared_ptr<Server> NewServer(const service::Dependencies& deps);

}  // namespace ostrel::blob

#endif  // OSTREL_INTERNAL_OSTREL_SERVICE_BLOB_SERVER_H_
