// The pipeline of a backup run: it runs many jobs, one per repository, in
// parallel within two limits (workers per storage, and jobs running at once
// in all), and at the end gives the repositories whose job succeeded and one
// error listing every job that failed.
//
//   auto p = backup::NewPipeline(logger, {backup::WithConcurrency(3, 2)});
//   for (...) (*p)->Handle(ctx, backup::NewCreateCommand(strategy, request));
//   auto [processed, err] = (*p)->Done();
//
// A job is a Command; what it does is delegated to a Strategy (operator.h).
// Queues are unbuffered: Handle waits until a worker of the job's storage
// takes it, so a run whose input holds many repositories of one busy
// storage in a row waits on that storage while workers of others are idle.
// Queues and their workers appear with the first job of a storage and live
// until Done.
//
// Thread safety: Handle and Done are called from one feeding thread, in
// that order; each job runs on the worker thread that took it.
#ifndef OSTREL_INTERNAL_BACKUP_PIPELINE_H_
#define OSTREL_INTERNAL_BACKUP_PIPELINE_H_

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/backup/backup.h"
#include "internal/backup/operator.h"
#include "internal/base/chan.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/log/logger.h"
#include "shared.pb.h"

namespace ostrel::backup {

// One job of a run.
class Command {
 public:
  virtual ~Command() = default;
  virtual Error Execute(const Context& ctx) = 0;
  // "create" or "restore".
  virtual std::string Name() const = 0;
  // The repository the job is about.
  virtual const ::ostrel::Repository& Repository() const = 0;
};

// Commands that hand a copy of request to strategy's Create or Restore.
std::unique_ptr<Command> NewCreateCommand(std::shared_ptr<Strategy> strategy, const CreateRequest& request);
std::unique_ptr<Command> NewRestoreCommand(std::shared_ptr<Strategy> strategy, const RestoreRequest& request);

// A repository within the processed set: "<storage>-<relative path>".
std::string NewRepositoryKey(const ::ostrel::Repository& repo);

// The repositories whose job succeeded: keys by storage name.
using ProcessedRepos = std::map<std::string, std::set<std::string>>;

class Pipeline;
using PipelineOption = std::function<Error(Pipeline&)>;

// At most total jobs at once, and perStorage workers for each storage; 0
// lifts that limit (with perStorage 0, total workers share one queue).
// Fails with "total and perStorage cannot both be 0", or, as neither
// count has a meaning below 0, "total and perStorage cannot be negative".
PipelineOption WithConcurrency(int total, int perStorage);

class Pipeline {
 public:
  // A pipeline with one shared queue of one worker; NewPipeline applies
  // the options.
  explicit Pipeline(log::Logger logger) : log_(std::move(logger)) {}
  // Ends a run that Done has not ended, as Done does.
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Hands cmd to a worker of its storage, which runs it under ctx. When ctx
  // ends first, cmd is dropped and ctx's error becomes the run's error.
  void Handle(const Context& ctx, std::unique_ptr<Command> cmd);

  // Ends the run once every worker is idle: the processed set, and
  // "pipeline: %w" around the feeding side's error or else around the list
  // of failures ("%d failures encountered:\n" and " - %s\n" per job; each
  // entry stays matchable). Called once, after the last Handle.
  std::pair<ProcessedRepos, Error> Done();

 private:
  friend PipelineOption WithConcurrency(int total, int perStorage);

  // A command on its way to a worker, with the context it runs under.
  struct contextCommand {
    std::unique_ptr<Command> command;
    Context context;
  };
  using queue = Chan<contextCommand>;

  queue& getWorker(const std::string& storage);
  void worker(queue& q);
  void processCommand(contextCommand cmd);
  void acquireWorkerSlot();
  void releaseWorkerSlot();
  void addError(const ::ostrel::Repository& repo, const Error& err);
  // Closes the queues and waits for the workers; once.
  void stopWorkers();

  log::Logger log_;
  int parallel_ = 1;
  int parallelStorage_ = 0;
  // One token per running job when both limits are above 0.
  std::unique_ptr<Chan<char>> totalWorkers_;

  std::mutex workersByStorageMu_;
  // Queue by storage name ("" for the shared queue); guarded by
  // workersByStorageMu_, as are the workers.
  std::map<std::string, std::unique_ptr<queue>> workersByStorage_;
  std::vector<std::jthread> workers_;
  bool stopped_ = false;

  // Written by the feeding thread only.
  Error pipelineError_;

  std::mutex cmdErrorsMu_;
  std::vector<Error> cmdErrors_;  // guarded by cmdErrorsMu_

  std::mutex processedReposMu_;
  ProcessedRepos processedRepos_;  // guarded by processedReposMu_
};

// A pipeline with one shared queue of one worker, changed by opts in order;
// the first option error.
Result<std::unique_ptr<Pipeline>> NewPipeline(log::Logger logger, std::vector<PipelineOption> opts = {});

}  // namespace ostrel::backup

#endif  // OSTREL_INTERNAL_BACKUP_PIPELINE_H_
