/*
 * Wires the conflicts service to the server's shared components and makes the per-call object
 * quarantine in which a merge writes, handing back the directory, a repository handle on it and
 * its clean-up together.
 */
#include "internal/ostrel/service/conflicts/server.h"

#include "internal/structerr/structerr.h"

namespace ostrel::conflicts {

Server::Server(const service::Dependencies& deps)
    : logger_(deps.Logger),
      locator_(deps.StorageLocator),
      catfileCache_(deps.CatfileCache),
      pool_(deps.ClientPool),
      hookManager_(deps.OstrelHookManager),
      updater_(deps.UpdaterWithHooks),
      localRepoFactory_(deps.LocalRepositoryFactory),
      gitConfig_(deps.Cfg.git) {}

std::shared_ptr<Server> NewServer(const service::Dependencies& deps) { return std::make_shared<Server>(deps); }

Result<std::tuple<quarantine::Dir, std::shared_ptr<localrepo::Repo>, tempdir::CleanupFunc>> Server::quarantinedRepo(
    const Context& ctx, const ::ostrel::Repository& repo) const {
  auto created = quarantine::New(ctx, repo, logger_, *locator_);
  if (!created) return std::unexpected(structerr::NewInternal("creating object quarantine: %w", created.error()));
  auto& [dir, cleanup] = *created;
  // Built before dir is moved into the tuple below, because the handle is made from dir's own
  // repository message.
  std::shared_ptr<localrepo::Repo> quarantined = localRepoFactory_.Build(dir.QuarantinedRepo());
  return std::tuple(std::move(dir), std::move(quarantined), std::move(cleanup));
}

}  // namespace ostrel::conflicts
