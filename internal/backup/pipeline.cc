/*
 * Runs commands on worker threads that are started on demand. Handle finds or makes the queue for
 * a command's storage and sends the command there; a worker receives it, waits for a slot when
 * both limits are set, executes it and records a processed key or an error. Workers share those
 * two collections, so each has its own mutex. Done closes the queues and joins the workers first,
 * so the results it then reads are final.
 */
#include "internal/backup/pipeline.h"

#include "internal/base/format.h"

namespace ostrel::backup {
namespace {

class createCommand final : public Command {
 public:
  createCommand(std::shared_ptr<Strategy> strategy, CreateRequest request)
      : strategy_(std::move(strategy)), request_(std::move(request)) {}
  Error Execute(const Context& ctx) override { return strategy_->Create(ctx, request_); }
  std::string Name() const override { return "create"; }
  const ::ostrel::Repository& Repository() const override { return request_.Repository; }

 private:
  const std::shared_ptr<Strategy> strategy_;
  // The command owns this copy, so the reference Repository() returns stays valid as long as the
  // command does.
  const CreateRequest request_;
};

class restoreCommand final : public Command {
 public:
  restoreCommand(std::shared_ptr<Strategy> strategy, RestoreRequest request)
      : strategy_(std::move(strategy)), request_(std::move(request)) {}
  Error Execute(const Context& ctx) override { return strategy_->Restore(ctx, request_); }
  std::string Name() const override { return "restore"; }
  const ::ostrel::Repository& Repository() const override { return request_.Repository; }

 private:
  const std::shared_ptr<Strategy> strategy_;
  const RestoreRequest request_;
};

// The failures of a run, in the order they were recorded; each stays
// matchable through the list.
class commandErrors final : public ErrorNode {
 public:
  explicit commandErrors(std::vector<Error> errs) : errs_(std::move(errs)) {}
  std::string Message() const override {
    std::string text = Sprintf("%d failures encountered:\n", errs_.size());
    for (const Error& err : errs_) text += Sprintf(" - %s\n", err.Message());
    return text;
  }
  // Points into this node, so the list is valid only while the node lives.
  const std::vector<Error>* UnwrapMulti() const override { return &errs_; }
  std::string TypeName() const override { return "*backup.commandErrors"; }

 private:
  std::vector<Error> errs_;
};

}  // namespace

std::unique_ptr<Command> NewCreateCommand(std::shared_ptr<Strategy> strategy, const CreateRequest& request) {
  return std::make_unique<createCommand>(std::move(strategy), request);
}

std::unique_ptr<Command> NewRestoreCommand(std::shared_ptr<Strategy> strategy, const RestoreRequest& request) {
  return std::make_unique<restoreCommand>(std::move(strategy), request);
}

// Storage "B" with path "ok.git" gives "B-ok.git". A "-" inside either part can make two storages
// yield the same key, but ProcessedRepos keeps a set per storage, so they do not merge.
std::string NewRepositoryKey(const ::ostrel::Repository& repo) {
  return repo.storage_name() + "-" + repo.relative_path();
}

PipelineOption WithConcurrency(int total, int perStorage) {
  return [total, perStorage](Pipeline& p) -> Error {
    if (total == 0 && perStorage == 0) return NewError("total and perStorage cannot both be 0");
    // A negative count would leave a storage's queue without workers, and
    // its first job would wait for ever.
    if (total < 0 || perStorage < 0) return NewError("total and perStorage cannot be negative");
    p.parallel_ = total;
    p.parallelStorage_ = perStorage;
    // Slots are needed only when both limits are set. With one limit the number of workers
    // enforces it: (2, 0) starts two workers on one shared queue, and (0, 2) starts two per
    // storage.
    if (total > 0 && perStorage > 0) p.totalWorkers_ = std::make_unique<Chan<char>>(static_cast<size_t>(total));
    return Error();
  };
}

Result<std::unique_ptr<Pipeline>> NewPipeline(log::Logger logger, std::vector<PipelineOption> opts) {
  auto p = std::make_unique<Pipeline>(std::move(logger));
  for (const PipelineOption& opt : opts) {
    if (Error err = opt(*p)) return std::unexpected(err);
  }
  return p;
}

Pipeline::~Pipeline() { stopWorkers(); }

void Pipeline::Handle(const Context& ctx, std::unique_ptr<Command> cmd) {
  // The queue must be looked up before the next line moves cmd away.
  queue& q = getWorker(cmd->Repository().storage_name());
  // Only the first feeding error is kept; a later Handle still tries to send its command.
  if (Error err = q.Send(ctx, contextCommand{std::move(cmd), ctx}); err && !pipelineError_) pipelineError_ = err;
}

std::pair<ProcessedRepos, Error> Pipeline::Done() {
  // Must come before the reads below: a running job may still add a key or an error until its
  // worker is joined.
  stopWorkers();
  std::lock_guard processed(processedReposMu_);
  // A feeding error takes precedence; the jobs' own failures are then found only in the log.
  if (pipelineError_) return {processedRepos_, Errorf("pipeline: %w", pipelineError_)};
  std::lock_guard errs(cmdErrorsMu_);
  if (!cmdErrors_.empty()) return {processedRepos_, Errorf("pipeline: %w", Error(commandErrors(cmdErrors_)))};
  return {processedRepos_, Error()};
}

Pipeline::queue& Pipeline::getWorker(const std::string& storage) {
  std::lock_guard lock(workersByStorageMu_);
  const std::string key = parallelStorage_ != 0 ? storage : std::string();
  const int workers = parallelStorage_ != 0 ? parallelStorage_ : parallel_;
  auto it = workersByStorage_.find(key);
  if (it == workersByStorage_.end()) {
    it = workersByStorage_.emplace(key, std::make_unique<queue>()).first;
    queue& q = *it->second;
    // The thread keeps a reference to the queue, which stays put as the map grows because the map
    // holds it by pointer.
    for (int i = 0; i < workers; ++i) workers_.emplace_back([this, &q] { worker(q); });
  }
  return *it->second;
}

void Pipeline::worker(queue& q) {
  // The queue ends only when Done closes it; commands are never queued, so
  // none is left behind then.
  while (std::optional<contextCommand> cmd = q.Recv()) processCommand(std::move(*cmd));
}

void Pipeline::acquireWorkerSlot() {
  // Blocks while the channel already holds as many tokens as the total limit.
  if (totalWorkers_) (void)totalWorkers_->Send('.');
}

void Pipeline::releaseWorkerSlot() {
  // Tokens are all alike, and the caller's own Send put one in, so there is one to take without
  // waiting.
  if (totalWorkers_) (void)totalWorkers_->TryRecv();
}

void Pipeline::processCommand(contextCommand cmd) {
  // The command has already left its queue here. With limits (3, 2) and two busy storages, four
  // workers hold commands but only three execute; the fourth waits on this line.
  acquireWorkerSlot();
  // Gives the slot back on every return path below: skipped, failed or completed.
  struct slot {
    Pipeline* p;
    ~slot() { p->releaseWorkerSlot(); }
  } held{this};

  const ::ostrel::Repository& repo = cmd.command->Repository();
  const std::string name = cmd.command->Name();
  const log::Logger cmdLogger = log_.WithFields({{"command.name", Value(name)},
                                                 {"storage_name", Value(repo.storage_name())},
                                                 {"relative_path", Value(repo.relative_path())},
                                                 {"wx_project_path", Value(repo.wx_project_path())}});
  cmdLogger.Info(Sprintf("started %s", name));
  if (Error err = cmd.command->Execute(cmd.context)) {
    // Is also matches a wrapped ErrSkipped. A skipped repository enters neither the processed set
    // nor the failures.
    if (Is(err, ErrSkipped)) {
      cmdLogger.Warn(Sprintf("skipped %s", name));
      return;
    }
    cmdLogger.WithError(err).Error(Sprintf("%s failed", name));
    addError(repo, err);
    return;
  }
  {
    std::lock_guard lock(processedReposMu_);
    processedRepos_[repo.storage_name()].insert(NewRepositoryKey(repo));
  }
  cmdLogger.Info(Sprintf("completed %s", name));
}

void Pipeline::addError(const ::ostrel::Repository& repo, const Error& err) {
  std::lock_guard lock(cmdErrorsMu_);
  if (!repo.wx_project_path().empty()) {
    cmdErrors_.push_back(Errorf("%s (%s): %w", repo.relative_path(), repo.wx_project_path(), err));
  } else {
    cmdErrors_.push_back(Errorf("%s: %w", repo.relative_path(), err));
  }
}

void Pipeline::stopWorkers() {
  std::vector<std::jthread> workers;
  {
    std::lock_guard lock(workersByStorageMu_);
    // The destructor calls this again after Done; the flag makes that second call do nothing.
    if (stopped_) return;
    stopped_ = true;
    // Closing ends each worker's Recv loop; without it the joins below would wait for ever.
    for (auto& [key, q] : workersByStorage_) q->Close();
    workers.swap(workers_);
  }
  for (std::jthread& w : workers) w.join();
}

}  // namespace ostrel::backup
