// The repository store of a router that keeps no repository records (the
// in-memory replication queue): every operation calls its handler when one
// is set and otherwise gives a fixed answer, so that every repository
// exists, no generation is tracked, no storage is known to be up to date
// and writes to the record succeed without effect.
//
// GetReplicaPath and the two metadata reads have no fixed answer, and
// DeleteAllRepositories, ListRepositoryPaths and the three verification
// marks go to the inner store; without a handler or an inner store they
// fail with ErrNoRepositoryRecords.
//
// Thread safety: the store never changes after construction; handlers are
// responsible for their own safety.
#ifndef OSTREL_INTERNAL_KESTRANE_DATASTORE_MEMORY_REPOSITORY_STORE_H_
#define OSTREL_INTERNAL_KESTRANE_DATASTORE_MEMORY_REPOSITORY_STORE_H_

#include <functional>
#include <memory>

#include "internal/kestrane/datastore/repository_store.h"

namespace ostrel::kestrane::datastore {

// What an operation without an answer gives when no records are kept.
inline const Error ErrNoRepositoryRecords = NewError("repository store keeps no records in memory");

// A store whose answers are set from outside by assigning public fields. Each field starts empty,
// which selects the fallback. The methods read the fields without a lock, so assign them before
// the store is shared between threads. Handler parameters carry no names here; they follow the
// order of the method that calls them.
class MockRepositoryStore final : public RepositoryStore {
 public:
  // Where DeleteAllRepositories, ListRepositoryPaths and the marks go.
  std::shared_ptr<RepositoryStore> Inner;

  // Takes the repository id and the storage. A successful result and an error both reach the
  // caller unchanged.
  std::function<Result<int64_t>(const Context&, int64_t, const std::string&)> GetGenerationFunc;
  // The string is the primary and the vector holds the secondaries.
  std::function<Error(const Context&, int64_t, const std::string&, const std::vector<std::string>&)>
      IncrementGenerationFunc;
  // The strings are the source and then the target; reversing them in a handler compiles but
  // answers for the opposite direction.
  std::function<Result<int64_t>(const Context&, int64_t, const std::string&, const std::string&)>
      GetReplicatedGenerationFunc;
  // The storage comes before the relative path, and the last number is the generation. The first
  // number is the repository id.
  std::function<Error(const Context&, int64_t, const std::string&, const std::string&, int64_t)> SetGenerationFunc;
  // The four strings are virtual storage, relative path, replica path and primary. The first
  // vector holds the updated secondaries and the second the outdated ones; the flags are
  // store_primary, then store_assignments.
  std::function<Error(const Context&, int64_t, const std::string&, const std::string&, const std::string&,
                      const std::string&, const std::vector<std::string>&, const std::vector<std::string>&, bool,
                      bool)>
      CreateRepositoryFunc;
  // Takes virtual storage, relative path and storage, so the storage is last here, while
  // SetGenerationFunc has it before the path.
  std::function<Error(const Context&, const std::string&, const std::string&, const std::string&)>
      SetAuthoritativeReplicaFunc;
  // Takes virtual storage and relative path. A handler is the way to return a filled
  // DeletedRepository or a failure.
  std::function<Result<DeletedRepository>(const Context&, const std::string&, const std::string&)>
      DeleteRepositoryFunc;
  // The string is the storage whose replica goes; the repository is named by id only.
  std::function<Error(const Context&, int64_t, const std::string&)> DeleteReplicaFunc;
  // Serves the lookup by id alone. GetConsistentStoragesFunc is independent, so set both when the
  // code under test may use either.
  std::function<Result<ConsistentStorages>(const Context&, int64_t)> GetConsistentStoragesByRepositoryIDFunc;
  std::function<Result<ConsistentStorages>(const Context&, const std::string&, const std::string&)>
      GetConsistentStoragesFunc;
  // The string is the virtual storage. Returning an empty vector matches the behaviour with no
  // handler.
  std::function<Result<std::vector<RepositoryMetadata>>(const Context&, const std::string&)>
      GetPartiallyAvailableRepositoriesFunc;
  // Has the same signature as DeleteReplicaFunc, so one callable can be assigned to both when a
  // test does not need to tell them apart.
  std::function<Error(const Context&, int64_t, const std::string&)> DeleteInvalidRepositoryFunc;
  // Needed to make a repository appear absent, since the fallback is true.
  std::function<Result<bool>(const Context&, const std::string&, const std::string&)> RepositoryExistsFunc;
  // Needed when ids must differ; a handler can count upwards in captured state, which has to be
  // synchronized if calls come from several threads.
  std::function<Result<int64_t>(const Context&, const std::string&, const std::string&)> ReserveRepositoryIDFunc;
  // Set this together with ReserveRepositoryIDFunc if a reserved id must be found again, as the
  // two share nothing by themselves.
  std::function<Result<int64_t>(const Context&, const std::string&, const std::string&)> GetRepositoryIDFunc;
  // Takes the repository id. Code that reaches GetReplicaPath needs this set, as Inner is not
  // consulted for it.
  std::function<Result<std::string>(const Context&, int64_t)> GetReplicaPathFunc;
  // Takes the repository id and does not serve lookups by path.
  std::function<Result<RepositoryMetadata>(const Context&, int64_t)> GetRepositoryMetadataFunc;
  // Takes virtual storage and relative path. Like the lookup by id, it ignores Inner and fails
  // when left empty.
  std::function<Result<RepositoryMetadata>(const Context&, const std::string&, const std::string&)>
      GetRepositoryMetadataByPathFunc;
  // The string is the replica path, not the relative path that most other lookups here use.
  std::function<Result<bool>(const Context&, const std::string&)> HasRepositoryAssignmentsFunc;

  // The methods are const, yet a handler can still change what it captured, because
  // std::function's call operator is const. That is how a handler can record calls.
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
  // Has no function field: to control its result, provide an Inner store.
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
  // Also served by Inner alone. A second MockRepositoryStore used as Inner without an Inner of its
  // own gives the same error.
  Result<std::vector<std::string>> ListRepositoryPaths(const Context& ctx,
                                                       const std::string& virtual_storage) const override;
  Result<bool> HasRepositoryAssignments(const Context& ctx, const std::string& replica_path) const override;
  Result<RepositoryMetadata> GetRepositoryMetadata(const Context& ctx, int64_t repository_id) const override;
  Result<RepositoryMetadata> GetRepositoryMetadataByPath(const Context& ctx, const std::string& virtual_storage,
                                                         const std::string& relative_path) const override;
  Result<std::vector<RepositoryMetadata>> GetPartiallyAvailableRepositories(
      const Context& ctx, const std::string& virtual_storage) const override;
  // The three marks share the Inner route, so they cannot be replaced one by one through a field;
  // an Inner store has to implement the behaviour wanted.
  Result<int64_t> MarkUnverified(const Context& ctx, int64_t repository_id) const override;
  Result<int64_t> MarkVirtualStorageUnverified(const Context& ctx, const std::string& virtual_storage) const override;
  Result<int64_t> MarkStorageUnverified(const Context& ctx, const std::string& virtual_storage,
                                        const std::string& storage) const override;
};

}  // namespace ostrel::kestrane::datastore

#endif  // OSTREL_INTERNAL_KESTRANE_DATASTORE_MEMORY_REPOSITORY_STORE_H_
