// The analysis service: whether blobs are generated files (written by a
// program rather than a person), asked about many blobs at once.
//
// CheckBlobsGenerated is a bidirectional stream. Each request names blobs
// by revision and path; the answers come in the order of the blobs, one
// response per request (more when a request's answers would pass the
// message size limit). The decision is the language library's, from the
// blob's path and the first 2,048 bytes of its content.
//
// A call runs as two tasks over one `cat-file` queue: the receiving task
// (the call's own) receives and validates requests and asks the queue for
// their objects, the answering task reads the objects in the same order,
// decides and sends. Requests pass between them unbuffered, so Git looks
// up the objects of the next request while the previous one is answered,
// and at most one request is asked for ahead of the one being answered.
// The first failure of either task ends the call, at once also when the
// receiving task is waiting for the client's next request.
//
// Thread safety: the record is immutable after construction; any number of
// calls may run at once, each with its own two tasks.
#ifndef OSTREL_INTERNAL_OSTREL_SERVICE_ANALYSIS_SERVER_H_
#define OSTREL_INTERNAL_OSTREL_SERVICE_ANALYSIS_SERVER_H_

#include <memory>

#include "analysis.ostrel.h"
#include "internal/git/catfile/cache.h"
#include "internal/git/localrepo/repo.h"
#include "internal/log/logger.h"
#include "internal/ostrel/service/dependencies.h"
#include "internal/ostrel/storage/storage.h"

namespace ostrel::service::analysis {

// How much of each blob's content the decision sees.
inline constexpr size_t kContentPrefix = 2048;

class Server final : public AnalysisServiceServer {
 public:
  explicit Server(const service::Dependencies& deps);

  Error CheckBlobsGenerated(
      rpc::ServerReaderWriter<CheckBlobsGeneratedRequest, CheckBlobsGeneratedResponse>& stream) override;

 private:
  log::Logger logger_;
  std::shared_ptr<const storages::Locator> locator_;
  std::shared_ptr<catfile::Cache> catfileCache_;
  localrepo::Factory localRepoFactory_;
};

// The service's record for RegisterAll.
std::shared_ptr<Server> NewServer(const service::Dependencies& deps);

}  // namespace ostrel::service::analysis

#endif  // OSTREL_INTERNAL_OSTREL_SERVICE_ANALYSIS_SERVER_H_
