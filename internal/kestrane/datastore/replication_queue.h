// Replication jobs and the queues that hold them.
//
// A replication job brings one replica of one repository up to date (or
// removes it). Jobs wait in a ReplicationEventQueue: in PostgreSQL
// (PostgresReplicationEventQueue), shared by every router on the database,
// or in process memory (memoryReplicationEventQueue), seen by one router.
//
// The PostgreSQL queue keeps a lock row per replica ("<virtual storage>|
// <target storage>|<relative path>") and a job-lock row with a heartbeat per
// job being worked on; while a lock is acquired no router takes another job
// of that replica. Every operation is one statement, so each is atomic.
//
// Thread safety: both queues may be used from any number of threads.
#ifndef OSTREL_INTERNAL_KESTRANE_DATASTORE_REPLICATION_QUEUE_H_
#define OSTREL_INTERNAL_KESTRANE_DATASTORE_REPLICATION_QUEUE_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/chan.h"
#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/kestrane/config/config.h"
#include "internal/kestrane/datastore/wxsql/wxsql.h"

namespace ostrel::kestrane::datastore {

// The state of a job; the values of the database type REPLICATION_JOB_STATE.
using JobState = std::string;
inline const JobState JobStateReady = "ready";
inline const JobState JobStateInProgress = "in_progress";
inline const JobState JobStateCompleted = "completed";
inline const JobState JobStateCancelled = "cancelled";
inline const JobState JobStateFailed = "failed";
inline const JobState JobStateDead = "dead";

// The kind of repair a job asks for.
using ChangeType = std::string;
inline const ChangeType UpdateRepo = "update";
inline const ChangeType CreateRepo = "create";
inline const ChangeType DeleteRepo = "delete";
inline const ChangeType DeleteReplica = "delete_replica";

// Free-form parameters: a JSON object, or nothing (encoded as null).
class Params {
 public:
  Params() = default;
  explicit Params(nlohmann::ordered_json value) : value_(std::move(value)) {}

  // The JSON text; "null" when there is no map.
  std::string Value() const { return value_.dump(); }
  // A column value: NULL leaves the map as it is, text is decoded as JSON.
  Error Scan(const std::optional<std::string_view>& value);
  // The boolean under key: "key does not exist", or "value is of
  // unexpected type <type>" for a value of another type.
  Result<bool> GetBool(const std::string& key) const;

  const nlohmann::ordered_json& Json() const { return value_; }
  nlohmann::ordered_json& Json() { return value_; }
  bool operator==(const Params& other) const { return value_ == other.value_; }

 private:
  nlohmann::ordered_json value_;  // null or an object
};

struct ReplicationJob {
  int64_t RepositoryID = 0;
  std::string ReplicaPath;
  ChangeType Change;
  std::string RelativePath;
  std::string TargetNodeStorage;
  std::string SourceNodeStorage;
  std::string VirtualStorage;
  ::ostrel::kestrane::datastore::Params Params;

  // The stored JSON: every key, in the order of the fields above.
  std::string Value() const;
  // A column value: NULL leaves the job as it is, text is decoded as JSON;
  // missing keys give empty values and null an empty string.
  Error Scan(const std::optional<std::string_view>& value);
  bool operator==(const ReplicationJob& other) const = default;
};

// One row of the queue.
struct ReplicationEvent {
  uint64_t ID = 0;
  JobState State;
  int Attempt = 0;  // attempts left
  std::string LockID;
  std::chrono::system_clock::time_point CreatedAt{};
  std::optional<std::chrono::system_clock::time_point> UpdatedAt;
  ReplicationJob Job;
  // Data about the job: "correlation_id" of the request that caused it.
  Params Meta;
};

// The lock ID of a replica: "<virtual storage>|<target storage>|<path>".
std::string ReplicationLockID(const ReplicationJob& job);

// Enqueue's answer when an equal job is already waiting.
class ReplicationEventExistsError final : public ErrorNode {
 public:
  ReplicationEventExistsError(std::string state, std::string virtual_storage, std::string target_node_storage,
                              std::string relative_path)
      : state_(std::move(state)),
        virtual_storage_(std::move(virtual_storage)),
        target_node_storage_(std::move(target_node_storage)),
        relative_path_(std::move(relative_path)) {}
  std::string Message() const override;
  std::string TypeName() const override { return "datastore.ReplicationEventExistsError"; }

  const std::string& State() const { return state_; }
  const std::string& VirtualStorage() const { return virtual_storage_; }
  const std::string& TargetNodeStorage() const { return target_node_storage_; }
  const std::string& RelativePath() const { return relative_path_; }

 private:
  std::string state_, virtual_storage_, target_node_storage_, relative_path_;
};

// A heartbeat source of StartHealthUpdate.
using HealthTrigger = Chan<std::chrono::system_clock::time_point>;

class ReplicationEventQueue {
 public:
  virtual ~ReplicationEventQueue() = default;
  // Queues event.Job with event.Meta; the job as stored.
  virtual Result<ReplicationEvent> Enqueue(const Context& ctx, const ReplicationEvent& event) = 0;
  // Takes up to count jobs of one target storage, ordered by ID; none when
  // there is nothing to do.
  virtual Result<std::vector<ReplicationEvent>> Dequeue(const Context& ctx, const std::string& virtual_storage,
                                                        const std::string& node_storage, int count) = 0;
  // Records the outcome ("completed", "failed" or "dead") of jobs taken by
  // Dequeue; the IDs among ids that were in progress.
  virtual Result<std::vector<uint64_t>> Acknowledge(const Context& ctx, const JobState& state,
                                                    const std::vector<uint64_t>& ids) = 0;
  // Refreshes the jobs' heartbeats whenever trigger delivers, until ctx
  // ends, the channel closes or the jobs' heartbeats are gone.
  virtual Error StartHealthUpdate(const Context& ctx, HealthTrigger& trigger,
                                  const std::vector<ReplicationEvent>& events) = 0;
  // Gives up on jobs whose heartbeat is older than stale_after; the number
  // of locks released.
  virtual Result<int64_t> AcknowledgeStale(const Context& ctx, Duration stale_after) = 0;
  // Deletes lock rows nothing uses; the number deleted.
  virtual Result<int64_t> CleanUp(const Context& ctx) = 0;
};

class PostgresReplicationEventQueue final : public ReplicationEventQueue {
 public:
  explicit PostgresReplicationEventQueue(std::shared_ptr<wxsql::Querier> qc) : qc_(std::move(qc)) {}

  Result<ReplicationEvent> Enqueue(const Context& ctx, const ReplicationEvent& event) override;
  Result<std::vector<ReplicationEvent>> Dequeue(const Context& ctx, const std::string& virtual_storage,
                                                const std::string& node_storage, int count) override;
  Result<std::vector<uint64_t>> Acknowledge(const Context& ctx, const JobState& state,
                                            const std::vector<uint64_t>& ids) override;
  Error StartHealthUpdate(const Context& ctx, HealthTrigger& trigger,
                          const std::vector<ReplicationEvent>& events) override;
  Result<int64_t> AcknowledgeStale(const Context& ctx, Duration stale_after) override;
  Result<int64_t> CleanUp(const Context& ctx) override;

 private:
  std::shared_ptr<wxsql::Querier> qc_;
};

PostgresReplicationEventQueue NewPostgresReplicationEventQueue(std::shared_ptr<wxsql::Querier> qc);

// The queue in process memory. It differs from the PostgreSQL queue: every
// Enqueue stores a job (no check for an equal waiting job), there are no
// replica locks (only jobs with identical JSON are not taken together),
// every change's attempts go down, a count below 1 still takes one job,
// and jobs never go stale.
class memoryReplicationEventQueue final : public ReplicationEventQueue {
 public:
  memoryReplicationEventQueue() = default;

  Result<ReplicationEvent> Enqueue(const Context& ctx, const ReplicationEvent& event) override;
  Result<std::vector<ReplicationEvent>> Dequeue(const Context& ctx, const std::string& virtual_storage,
                                                const std::string& node_storage, int count) override;
  Result<std::vector<uint64_t>> Acknowledge(const Context& ctx, const JobState& state,
                                            const std::vector<uint64_t>& ids) override;
  Error StartHealthUpdate(const Context&, HealthTrigger&, const std::vector<ReplicationEvent>&) override {
    return nullptr;
  }
  Result<int64_t> AcknowledgeStale(const Context&, Duration) override { return 0; }
  Result<int64_t> CleanUp(const Context&) override { return 0; }

 private:
  std::mutex mu_;
  uint64_t seq_ = 0;
  std::vector<ReplicationEvent> queued_;
  std::set<uint64_t> dequeued_;
};

std::unique_ptr<ReplicationEventQueue> NewMemoryReplicationEventQueue(const config::Config& conf);

}  // namespace ostrel::kestrane::datastore

#endif  // OSTREL_INTERNAL_KESTRANE_DATASTORE_REPLICATION_QUEUE_H_
