// The router's record of the repositories it serves: per virtual storage,
// each repository's ID, relative path, replica path, primary and
// generation, and per replica the storage holding it and its generation.
//
// A generation counts the writes the router accepted: every accepted write
// raises the repository's generation and those of the replicas that took
// part, so a replica whose record carries the repository's current
// generation and current relative path holds the latest data. Those are the
// repository's consistent storages.
//
// RepositoryStore is the interface the router reads and changes this record
// through; PostgresRepositoryStore keeps it in the router's database, one
// statement per operation (changes spanning tables use data-modifying
// common table expressions, so no reader ever sees half an operation).
//
// Thread safety: PostgresRepositoryStore keeps no mutable state; any number
// of threads (and router processes) may use one database at once.
#ifndef OSTREL_INTERNAL_KESTRANE_DATASTORE_REPOSITORY_STORE_H_
#define OSTREL_INTERNAL_KESTRANE_DATASTORE_REPOSITORY_STORE_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/datastructure/set.h"
#include "internal/kestrane/datastore/wxsql/wxsql.h"

namespace ostrel::kestrane::datastore {

// A generation without a record.
inline constexpr int64_t GenerationUnknown = -1;

inline const Error ErrRepositoryNotFound = NewError("repository not found");
inline const Error ErrRepositoryAlreadyExists = NewError("repository already exists");
inline const Error ErrWriteToOutdatedNodes = NewError("write to outdated nodes");
inline const Error ErrNoRowsAffected = NewError("no rows were affected by the query");

// A replication that would not raise the target replica's generation.
class DowngradeAttemptedError final : public ErrorNode {
 public:
  DowngradeAttemptedError(std::string storage, int64_t current, int64_t attempted)
      : Storage(std::move(storage)), CurrentGeneration(current), AttemptedGeneration(attempted) {}
  std::string Message() const override;
  std::string TypeName() const override { return "*datastore.DowngradeAttemptedError"; }

  std::string Storage;
  int64_t CurrentGeneration;
  int64_t AttemptedGeneration;
};

// The storages configured for each virtual storage, in configuration order.
using ConfiguredStorages = std::map<std::string, std::vector<std::string>>;

// One replica of RepositoryMetadata.
struct Replica {
  std::string Storage;
  // The replica record's generation; GenerationUnknown without a record.
  int64_t Generation = 0;
  // The storage is meant to hold the repository.
  bool Assigned = false;
  bool Healthy = false;
  bool ValidPrimary = false;
  // When the replica was last verified; the zero time when never, or
  // without a record.
  std::chrono::system_clock::time_point VerifiedAt{};

  bool operator==(const Replica&) const = default;
};

// Everything the record holds of one repository.
struct RepositoryMetadata {
  int64_t RepositoryID = 0;
  std::string VirtualStorage;
  std::string RelativePath;
  std::string ReplicaPath;
  // Empty when no primary is stored.
  std::string Primary;
  int64_t Generation = 0;
  // One per storage that holds a replica record or is assigned, by storage
  // name.
  std::vector<Replica> Replicas;

  bool operator==(const RepositoryMetadata&) const = default;
};

// A repository's replica path and its consistent storages.
struct ConsistentStorages {
  std::string ReplicaPath;
  datastructure::Set<std::string> Storages;
};

// What DeleteRepository removed: the replica path and the storages that
// held a replica.
struct DeletedRepository {
  std::string ReplicaPath;
  std::vector<std::string> Storages;
};

class ConsistentStoragesGetter {
 public:
  virtual ~ConsistentStoragesGetter() = default;
  // The replica path and the storages whose replica is up to date;
  // ErrRepositoryNotFound when the repository is missing or none is.
  virtual Result<ConsistentStorages> GetConsistentStorages(const Context& ctx, const std::string& virtual_storage,
                                                           const std::string& relative_path) const = 0;
};

class RepositoryStore : public ConsistentStoragesGetter {
 public:
  // The replica's generation; GenerationUnknown when it has no record.
  virtual Result<int64_t> GetGeneration(const Context& ctx, int64_t repository_id,
                                        const std::string& storage) const = 0;
  // Raises the repository and those of the listed storages that are at its
  // generation by one. ErrRepositoryNotFound, or ErrWriteToOutdatedNodes
  // (nothing changed) when no listed storage was up to date.
  virtual Error IncrementGeneration(const Context& ctx, int64_t repository_id, const std::string& primary,
                                    const std::vector<std::string>& secondaries) const = 0;
  // Sets the replica's record to exactly this generation and path, and
  // raises the repository's generation to it when lower.
  virtual Error SetGeneration(const Context& ctx, int64_t repository_id, const std::string& storage,
                              const std::string& relative_path, int64_t generation) const = 0;
  // The generation a replication from source to target records; a
  // DowngradeAttemptedError when the target is not behind the source.
  virtual Result<int64_t> GetReplicatedGeneration(const Context& ctx, int64_t repository_id, const std::string& source,
                                                  const std::string& target) const = 0;
  virtual Error CreateRepository(const Context& ctx, int64_t repository_id, const std::string& virtual_storage,
                                 const std::string& relative_path, const std::string& replica_path,
                                 const std::string& primary, const std::vector<std::string>& updated_secondaries,
                                 const std::vector<std::string>& outdated_secondaries, bool store_primary,
                                 bool store_assignments) const = 0;
  // Makes storage's replica the only up-to-date one.
  virtual Error SetAuthoritativeReplica(const Context& ctx, const std::string& virtual_storage,
                                        const std::string& relative_path, const std::string& storage) const = 0;
  virtual Result<DeletedRepository> DeleteRepository(const Context& ctx, const std::string& virtual_storage,
                                                     const std::string& relative_path) const = 0;
  // Deletes every repository of the virtual storage and its queued
  // replication jobs and locks.
  virtual Error DeleteAllRepositories(const Context& ctx, const std::string& virtual_storage) const = 0;
  virtual Error DeleteReplica(const Context& ctx, int64_t repository_id, const std::string& storage) const = 0;
  // Forgets a replica found missing, and the repository with its last one.
  virtual Error DeleteInvalidRepository(const Context& ctx, int64_t repository_id,
                                        const std::string& storage) const = 0;
  virtual Result<ConsistentStorages> GetConsistentStoragesByRepositoryID(const Context& ctx,
                                                                         int64_t repository_id) const = 0;
  virtual Result<bool> RepositoryExists(const Context& ctx, const std::string& virtual_storage,
                                        const std::string& relative_path) const = 0;
  // Takes a fresh ID for a path that has no repository.
  virtual Result<int64_t> ReserveRepositoryID(const Context& ctx, const std::string& virtual_storage,
                                              const std::string& relative_path) const = 0;
  virtual Result<int64_t> GetRepositoryID(const Context& ctx, const std::string& virtual_storage,
                                          const std::string& relative_path) const = 0;
  virtual Result<std::string> GetReplicaPath(const Context& ctx, int64_t repository_id) const = 0;
  virtual Result<std::vector<std::string>> ListRepositoryPaths(const Context& ctx,
                                                               const std::string& virtual_storage) const = 0;
  virtual Result<bool> HasRepositoryAssignments(const Context& ctx, const std::string& replica_path) const = 0;
  virtual Result<RepositoryMetadata> GetRepositoryMetadata(const Context& ctx, int64_t repository_id) const = 0;
  virtual Result<RepositoryMetadata> GetRepositoryMetadataByPath(const Context& ctx, const std::string& virtual_storage,
                                                                 const std::string& relative_path) const = 0;
  // The repositories of which an assigned storage holds no valid primary,
  // by ascending ID.
  virtual Result<std::vector<RepositoryMetadata>> GetPartiallyAvailableRepositories(
      const Context& ctx, const std::string& virtual_storage) const = 0;
  // Clear the verification time of replicas so that they are verified
  // again; each returns how many replicas it changed.
  virtual Result<int64_t> MarkUnverified(const Context& ctx, int64_t repository_id) const = 0;
  virtual Result<int64_t> MarkVirtualStorageUnverified(const Context& ctx,
                                                       const std::string& virtual_storage) const = 0;
  virtual Result<int64_t> MarkStorageUnverified(const Context& ctx, const std::string& virtual_storage,
                                                const std::string& storage) const = 0;
};

class PostgresRepositoryStore final : public RepositoryStore {
 public:
  PostgresRepositoryStore(std::shared_ptr<wxsql::Querier> db, ConfiguredStorages storages)
      : db_(std::move(db)), storages_(std::move(storages)) {}

  Result<int64_t> GetGeneration(const Context& ctx, int64_t repository_id, const std::string& storage) const override;
  Error IncrementGeneration(const Context& ctx, int64_t repository_id, const std::string& primary,
                            const std::vector<std::string>& secondaries) const override;
  Error SetGeneration(const Context& ctx, int64_t repository_id, const std::string& storage,
                      const std::string& relative_path, int64_t generation) const override;
  Result<int64_t> GetReplicatedGeneration(const Context& ctx, int64_t repository_id, const std::string& source,
                                          const std::string& target) const override;
  Error CreateRepository(const Context& ctx, int64_t repository_id, const std::string& virtual_storage,
                         const std::string& relative_path, const std::string& replica_path, const std::string& primary,
                         const std::vector<std::string>& updated_secondaries,
                         const std::vector<std::string>& outdated_secondaries, bool store_primary,
                         bool store_assignments) const override;
  Error SetAuthoritativeReplica(const Context& ctx, const std::string& virtual_storage,
                                const std::string& relative_path, const std::string& storage) const override;
  Result<DeletedRepository> DeleteRepository(const Context& ctx, const std::string& virtual_storage,
                                             const std::string& relative_path) const override;
  Error DeleteAllRepositories(const Context& ctx, const std::string& virtual_storage) const override;
  Error DeleteReplica(const Context& ctx, int64_t repository_id, const std::string& storage) const override;
  Error DeleteInvalidRepository(const Context& ctx, int64_t repository_id, const std::string& storage) const override;
  Result<ConsistentStorages> GetConsistentStoragesByRepositoryID(const Context& ctx,
                                                                 int64_t repository_id) const override;
  Result<ConsistentStorages> GetConsistentStorages(const Context& ctx, const std::string& virtual_storage,
                                                   const std::string& relative_path) const override;
  Result<bool> RepositoryExists(const Context& ctx, const std::string& virtual_storage,
                                const std::string& relative_path) const override;
  Result<int64_t> ReserveRepositoryID(const Context& ctx, const std::string& virtual_storage,
                                      const std::string& relative_path) const override;
  Result<int64_t> GetRepositoryID(const Context& ctx, const std::string& virtual_storage,
                                  const std::string& relative_path) const override;
  Result<std::string> GetReplicaPath(const Context& ctx, int64_t repository_id) const override;
  Result<std::vector<std::string>> ListRepositoryPaths(const Context& ctx,
                                                       const std::string& virtual_storage) const override;
  Result<bool> HasRepositoryAssignments(const Context& ctx, const std::string& replica_path) const override;
  Result<RepositoryMetadata> GetRepositoryMetadata(const Context& ctx, int64_t repository_id) const override;
  Result<RepositoryMetadata> GetRepositoryMetadataByPath(const Context& ctx, const std::string& virtual_storage,
                                                         const std::string& relative_path) const override;
  Result<std::vector<RepositoryMetadata>> GetPartiallyAvailableRepositories(
      const Context& ctx, const std::string& virtual_storage) const override;
  Result<int64_t> MarkUnverified(const Context& ctx, int64_t repository_id) const override;
  Result<int64_t> MarkVirtualStorageUnverified(const Context& ctx, const std::string& virtual_storage) const override;
  Result<int64_t> MarkStorageUnverified(const Context& ctx, const std::string& virtual_storage,
                                        const std::string& storage) const override;

 private:
  Result<ConsistentStorages> getConsistentStorages(const Context& ctx, const char* filter,
                                                   const wxsql::Args& args) const;
  // The metadata query with the given filters on the repositories, on the
  // valid primaries and on the groups; the records in ID order.
  Result<std::vector<RepositoryMetadata>> getRepositoryMetadata(const Context& ctx, const char* repositories_filter,
                                                                const char* primaries_filter,
                                                                const char* group_filter,
                                                                const wxsql::Args& filter_args) const;
  Result<RepositoryMetadata> getOneRepositoryMetadata(const Context& ctx, const char* repositories_filter,
                                                      const char* primaries_filter,
                                                      const wxsql::Args& filter_args) const;

  std::shared_ptr<wxsql::Querier> db_;
  ConfiguredStorages storages_;
};

std::shared_ptr<PostgresRepositoryStore> NewPostgresRepositoryStore(std::shared_ptr<wxsql::Querier> db,
                                                                     ConfiguredStorages configured_storages);

// Decodes one repository as the metadata query returns it.
Result<RepositoryMetadata> DecodeRepositoryMetadata(std::string_view json);

}  // namespace ostrel::kestrane::datastore

#endif  // OSTREL_INTERNAL_KESTRANE_DATASTORE_REPOSITORY_STORE_H_
