// OptimizeRepository and PruneUnreachableObjects: tidying a repository's
// object storage through the housekeeping manager, or pruning at once.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "corvik/url/url.h"
#include "internal/base/format.h"
#include "internal/base/utf8.h"
#include "internal/git/housekeeping/config/config.h"
#include "internal/git/housekeeping/objects.h"
#include "internal/git/housekeeping/optimization_strategy.h"
#include "internal/git/reference_backend.h"
#include "internal/git/stats/stats.h"
#include "internal/ostrel/service/repository/server.h"
#include "internal/structerr/structerr.h"

namespace ostrel::service::repository {

namespace {

// Unreachable objects younger than this survive PruneUnreachableObjects, so
// that a push or a write still connecting its objects keeps them.
constexpr auto kPruneGracePeriod = std::chrono::minutes(30);

}  // namespace

// Looks the repository up only to have a missing one refused early with the locator's own error;
// the path itself is thrown away. The request is validated first, so the locator gets a message
// that passed those checks.
Error server::validateOptimizeRepositoryRequest(const Context& ctx, const OptimizeRepositoryRequest& request) const {
  if (Error err = validate(ctx, request)) return err;
  const storages::RepositoryMessage message(request.repository());
  if (Result<std::string> path = locator_->GetRepoPath(ctx, &message); !path) return path.error();
  return Error();
}

// Turns the requested strategy into a constructor for the manager. Offloading and rehydration do
// their own work first and then go through the manager's optimisation as well, so a success of
// either is followed by a normal run.
Result<OptimizeRepositoryResponse> server::OptimizeRepository(const Context& ctx,
                                                              const OptimizeRepositoryRequest& request) {
  if (Error err = validateOptimizeRepositoryRequest(ctx, request)) return std::unexpected(err);
  std::shared_ptr<localrepo::Repo> repo = localRepoFactory_.Build(request.repository());

  // Stays empty unless a case below fills it.
  housekeeping::OptimizationStrategyConstructor constructor;
  switch (request.strategy()) {
    case OptimizeRepositoryRequest::STRATEGY_UNSPECIFIED:
    case OptimizeRepositoryRequest::STRATEGY_HEURISTICAL:
      // A strategy depends on the state of the repository, which this method does not gather. The
      // manager therefore gets a function to call with that state, not a finished strategy.
      constructor = [](const stats::RepositoryInfo& info) -> std::shared_ptr<housekeeping::OptimizationStrategy> {
        return housekeeping::NewHeuristicalOptimizationStrategy(info);
      };
      break;
    case OptimizeRepositoryRequest::STRATEGY_EAGER:
      constructor = [](const stats::RepositoryInfo& info) -> std::shared_ptr<housekeeping::OptimizationStrategy> {
        return housekeeping::NewEagerOptimizationStrategy(info);
      };
      break;
    case OptimizeRepositoryRequest::STRATEGY_OFFLOADING:
      // A failure returns unwrapped, because the helper has already chosen the status code, and
      // the optimisation below is not started.
      if (Error err = offloadRepository(ctx, *repo)) return std::unexpected(err);
      break;
    case OptimizeRepositoryRequest::STRATEGY_REHYDRATION:
      if (Error err = rehydrateRepository(ctx, *repo)) return std::unexpected(err);
      break;
    // A protobuf field can carry a number that has no enumerator, such as 7 or -1, and such values
    // end here before anything is changed.
    default:
      return std::unexpected(
          structerr::NewInvalidArgument("unsupported optimization strategy %d", static_cast<int>(request.strategy())));
  }

  // Without a constructor (offloading, rehydration) the manager picks its
  // default strategy.
  if (Error err = housekeepingManager_->OptimizeRepository(
          ctx, *repo, {manager::WithOptimizationStrategyConstructor(std::move(constructor))})) {
    return std::unexpected(structerr::NewInternal("%w", err));
  }
  return OptimizeRepositoryResponse();
}

// Checks the switch before the other settings, so a disabled feature answers Unimplemented even
// when the URL and the cache folder are missing too.
Error server::offloadRepository(const Context& ctx, localrepo::Repo& repo) {
  const config::Offloading& settings = cfg_.offloading;
  if (!settings.enabled) {
    return structerr::NewUnimplemented("offloading feature not enabled").WithMetadata("reason", "not enabled");
  }
  if (settings.bucket_url.empty()) return structerr::NewInvalidArgument("offloading configuration missing sink URL");
  if (settings.cache_root.empty()) {
    return structerr::NewInvalidArgument("offloading configuration missing the absolute cache folder path");
  }
  // The configuration was refused at load unless the URL parses.
  Result<url::URL> sink = url::Parse(settings.bucket_url);
  if (!sink) return structerr::NewInvalidArgument("invalid URL: %w", sink.error());
  const manager::OffloadingConfig offloading{
      .CacheRoot = settings.cache_root,
      .SinkBaseURL = Sprintf("%s://%s", sink->scheme, sink->host),
      .Prefix = "",
  };
  if (Error err = housekeepingManager_->OffloadRepository(ctx, repo, offloading)) {
    return structerr::NewInternal("%w", err);
  }
  return Error();
}

// Finds the object prefix by comparing the URL recorded in the repository with the configured one,
// then hands it to the manager. It does not read settings.enabled, so a repository offloaded
// earlier can be brought back with offloading switched off.
Error server::rehydrateRepository(const Context& ctx, localrepo::Repo& repo) {
  const config::Offloading& settings = cfg_.offloading;
  if (settings.bucket_url.empty()) return structerr::NewInvalidArgument("offloading configuration missing sink URL");
  Result<localrepo::Repo::OffloadState> state = repo.IsOffloaded(ctx);
  // A state that cannot be read and a repository that is not offloaded are both failed
  // preconditions; the messages tell them apart.
  if (!state) return structerr::NewFailedPrecondition("invalid offloaded repository state: %w", state.error());
  if (!state->Offloaded) return structerr::NewFailedPrecondition("repository is not offloaded");

  Result<url::URL> offloadURL = url::Parse(state->URL);
  if (!offloadURL) return structerr::NewInvalidArgument("invalid URL: %w", offloadURL.error());
  Result<url::URL> sinkURL = url::Parse(settings.bucket_url);
  if (!sinkURL) return structerr::NewInvalidArgument("invalid URL: %w", sinkURL.error());

  // The offload URL is the sink's URL with the repository's prefix below
  // its path.
  std::string_view rest = offloadURL->path;
  // The added slash makes the match end at a path element, so a sink path of /offload does not
  // match /offloading/a1b2.
  const std::string sinkPath = sinkURL->path + "/";
  if (rest.starts_with(sinkPath)) rest.remove_prefix(sinkPath.size());
  const std::string prefix(utf8::TrimSpace(rest));
  // An unchanged path means that the recorded URL lies outside the sink, as /other/a1b2 does. An
  // empty rest means that it names the sink itself. Neither gives a prefix to fetch from.
  if (prefix.empty() || prefix == offloadURL->path) {
    return structerr::NewInvalidArgument("extract object prefix from URLs");
  }
  if (Error err = housekeepingManager_->RehydrateRepository(ctx, repo, prefix)) {
    return structerr::NewInternal("%w", err);
  }
  return Error();
}

// Every refusal comes before the first deletion. After that the steps are pruning, repacking and
// rewriting the commit-graph, and a failure in one returns without undoing the earlier ones.
Result<PruneUnreachableObjectsResponse> server::PruneUnreachableObjects(
    const Context& ctx, const PruneUnreachableObjectsRequest& request) {
  if (Error err = validate(ctx, request)) return std::unexpected(err);
  std::shared_ptr<localrepo::Repo> repo = localRepoFactory_.Build(request.repository());
  const storages::RepositoryMessage message(request.repository());
  if (Result<std::string> path = locator_->GetRepoPath(ctx, &message); !path) return std::unexpected(path.error());

  Result<git::ReferenceBackend> backend = repo->ReferenceBackend(ctx);
  if (!backend) return std::unexpected(structerr::NewInternal("detecting reference backend: %w", backend.error()));
  // Decided from the reference backend, before the repository's statistics are gathered.
  if (*backend == git::ReferenceBackendMVCC) {
    return std::unexpected(
        structerr::NewFailedPrecondition("pruning unreachable objects is not supported on MVCC repositories"));
  }

  // Taken before anything is pruned. It serves twice: for the pool check just below and for the
  // choice about bitmaps.
  Result<stats::RepositoryInfo> info = stats::RepositoryInfoForRepository(ctx, *repo);
  if (!info) return std::unexpected(structerr::New("deriving repository info: %w", info.error()));
  // A pool's unreachable objects may be what its members reach.
  if (info->IsObjectPool) return std::unexpected(structerr::NewInvalidArgument("pruning objects for object pool"));

  // Computed once and used by both the prune and the repack, so that an object cannot be young for
  // one step and expired for the other.
  const auto expireBefore = std::chrono::system_clock::now() - kPruneGracePeriod;
  if (Error err =
          housekeeping::PruneObjects(ctx, *repo, housekeeping::PruneObjectsConfig{.ExpireBefore = expireBefore})) {
    return std::unexpected(structerr::NewInternal("pruning objects: %w", err));
  }
  // Bitmaps cover one pack of all reachable objects; with alternates that
  // pack lacks what they hold.
  const housekeeping::config::RepackObjectsConfig repack{
      .Strategy = housekeeping::config::RepackObjectsStrategyFullWithCruft,
      .WriteBitmap = info->Alternates.ObjectDirectories.empty(),
      .WriteMultiPackIndex = true,
      .CruftExpireBefore = expireBefore,
  };
  if (Error err = housekeeping::RepackObjects(ctx, *repo, repack)) {
    return std::unexpected(structerr::NewInternal("repacking objects: %w", err));
  }
  // Comes last because the old chain may still name commits that the steps above removed;
  // replacing it whole drops them.
  if (Error err = housekeeping::WriteCommitGraph(ctx, *repo, {.ReplaceChain = true})) {
    return std::unexpected(structerr::NewInternal("rewriting commit-graph: %w", err));
  }
  // Runs after all the changes, so the log shows the repository as the call leaves it.
  stats::LogRepositoryInfo(ctx, logger_, *repo);
  return PruneUnreachableObjectsResponse();
}

}  // namespace ostrel::service::repository
