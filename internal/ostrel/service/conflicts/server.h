// The conflicts service: lists the files that conflict when two commits are
// merged, with their conflicted content, and commits a merge from the
// resolutions a user chose for them.
//
// Both RPCs merge in an object quarantine of their own, so nothing a merge
// writes reaches the repository unless ResolveConflicts moves the source
// branch: then the reference updater with hooks migrates the quarantine
// once the pre-receive hook allowed the update. Every call removes its
// quarantine on every way out.
//
// Thread safety: the record holds only shared, long-lived components and is
// never changed after construction; any number of calls may run at once,
// each with its own quarantine, repository handles and object reader.
#ifndef OSTREL_INTERNAL_OSTREL_SERVICE_CONFLICTS_SERVER_H_
#define OSTREL_INTERNAL_OSTREL_SERVICE_CONFLICTS_SERVER_H_

#include <cstddef>
#include <memory>
#include <tuple>

#include "conflicts.ostrel.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/git/catfile/cache.h"
#include "internal/git/localrepo/repo.h"
#include "internal/git/quarantine/quarantine.h"
#include "internal/grpc/client/pool.h"
#include "internal/log/logger.h"
#include "internal/ostrel/config/config.h"
#include "internal/ostrel/hook/manager.h"
#include "internal/ostrel/hook/updateref/updateref.h"
#include "internal/ostrel/service/dependencies.h"
#include "internal/ostrel/storage/storage.h"
#include "internal/tempdir/tempdir.h"

namespace ostrel::conflicts {

// The most content bytes one ListConflictFiles response carries.
inline constexpr size_t kMaxResponseContent = 131072;
// The window in which conflicted content is read, checked and rewritten.
inline constexpr size_t kReadWindow = 32768;
// The most bytes of resolutions (all files_json pieces together) that
// ResolveConflicts accepts: they are held in memory whole.
inline constexpr size_t kMaxFilesJSONSize = 64 << 20;

class Server final : public ConflictsServiceServer {
 public:
  explicit Server(const service::Dependencies& deps);

  Error ListConflictFiles(const ListConflictFilesRequest& request,
                          rpc::ServerWriter<ListConflictFilesResponse>& stream) override;
  Error ResolveConflicts(rpc::ServerReader<ResolveConflictsRequest, ResolveConflictsResponse>& stream) override;

 private:
  // A quarantine for repo, a handle whose writes land in it, and the
  // clean-up that removes it. Internal "creating object quarantine: %w".
  Result<std::tuple<quarantine::Dir, std::shared_ptr<localrepo::Repo>, tempdir::CleanupFunc>> quarantinedRepo(
      const Context& ctx, const ::ostrel::Repository& repo) const;

  // The work of ResolveConflicts after its header: the error that decides
  // the answer.
  Error resolveConflicts(const Context& ctx, const ResolveConflictsRequestHeader& header,
                         rpc::ServerReader<ResolveConflictsRequest, ResolveConflictsResponse>& stream) const;

  log::Logger logger_;
  std::shared_ptr<const storages::Locator> locator_;
  std::shared_ptr<catfile::Cache> catfileCache_;
  std::shared_ptr<client::Pool> pool_;
  std::shared_ptr<hook::WendexHookManager> hookManager_;
  std::shared_ptr<hook::updateref::UpdaterWithHooks> updater_;
  localrepo::Factory localRepoFactory_;
  config::Git gitConfig_;
};

// The service's record for RegisterAll.
std::shared_ptr<Server> NewServer(const service::Dependencies& deps);

}  // namespace ostrel::conflicts

#endif  // OSTREL_INTERNAL_OSTREL_SERVICE_CONFLICTS_SERVER_H_
