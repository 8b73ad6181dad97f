/*
 * Answers repository store calls without keeping any state of its own. Most methods forward their
 * arguments unchanged to an optional function field and return its result as it is; a second,
 * smaller group forwards to the Inner store instead. The two routes do not mix: setting Inner
 * alone changes nothing for the methods that have a function field. Because no call leaves a
 * trace, the fixed answers do not reflect earlier writes, and a caller that needs them to agree
 * must supply handlers that share state.
 */
#include "internal/kestrane/datastore/memory_repository_store.h"

namespace ostrel::kestrane::datastore {

// The fallback is a successful result holding GenerationUnknown, so callers take their value path
// and not their error path.
Result<int64_t> MockRepositoryStore::GetGeneration(const Context& ctx, int64_t repository_id,
                                                   const std::string& storage) const {
  // Calling an empty std::function throws std::bad_function_call, so the field has to be tested
  // before it is used.
  if (GetGenerationFunc) return GetGenerationFunc(ctx, repository_id, storage);
  return GenerationUnknown;
}

// A null Error means success. Without a handler the increment is dropped, and GetGeneration
// answers as before.
Error MockRepositoryStore::IncrementGeneration(const Context& ctx, int64_t repository_id, const std::string& primary,
                                               const std::vector<std::string>& secondaries) const {
  if (IncrementGenerationFunc) return IncrementGenerationFunc(ctx, repository_id, primary, secondaries);
  return nullptr;
}

// The fallback discards the value: after setting generation 5, a GetGeneration without a handler
// still gives GenerationUnknown.
Error MockRepositoryStore::SetGeneration(const Context& ctx, int64_t repository_id, const std::string& storage,
                                         const std::string& relative_path, int64_t generation) const {
  if (SetGenerationFunc) return SetGenerationFunc(ctx, repository_id, storage, relative_path, generation);
  return nullptr;
}

// The fallback does not compare source and target, so it never refuses a pair, not even two equal
// storages.
Result<int64_t> MockRepositoryStore::GetReplicatedGeneration(const Context& ctx, int64_t repository_id,
                                                             const std::string& source,
                                                             const std::string& target) const {
  if (GetReplicatedGenerationFunc) return GetReplicatedGenerationFunc(ctx, repository_id, source, target);
  return GenerationUnknown;
}

// Without a handler, creating the same repository twice succeeds both times. The two secondary
// lists share a type, as do the two flags, so arguments swapped in the forwarding call would still
// compile.
Error MockRepositoryStore::CreateRepository(const Context& ctx, int64_t repository_id,
                                            const std::string& virtual_storage, const std::string& relative_path,
                                            const std::string& replica_path, const std::string& primary,
                                            const std::vector<std::string>& updated_secondaries,
                                            const std::vector<std::string>& outdated_secondaries, bool store_primary,
                                            bool store_assignments) const {
  if (CreateRepositoryFunc) {
    return CreateRepositoryFunc(ctx, repository_id, virtual_storage, relative_path, replica_path, primary,
                                updated_secondaries, outdated_secondaries, store_primary, store_assignments);
  }
  return nullptr;
}

// The fallback reports success without checking that the repository or the storage is known.
Error MockRepositoryStore::SetAuthoritativeReplica(const Context& ctx, const std::string& virtual_storage,
                                                   const std::string& relative_path,
                                                   const std::string& storage) const {
  if (SetAuthoritativeReplicaFunc) return SetAuthoritativeReplicaFunc(ctx, virtual_storage, relative_path, storage);
  return nullptr;
}

// The fallback is a default-constructed record with a success result, so deleting an unknown path,
// or the same path twice, does not fail.
Result<DeletedRepository> MockRepositoryStore::DeleteRepository(const Context& ctx, const std::string& virtual_storage,
                                                                const std::string& relative_path) const {
  if (DeleteRepositoryFunc) return DeleteRepositoryFunc(ctx, virtual_storage, relative_path);
  return DeletedRepository{};
}

// Unlike the other writes, this one has no function field and fails when Inner is null. The method
// returns a plain Error, so the constant is returned without std::unexpected.
Error MockRepositoryStore::DeleteAllRepositories(const Context& ctx, const std::string& virtual_storage) const {
  if (Inner) return Inner->DeleteAllRepositories(ctx, virtual_storage);
  return ErrNoRepositoryRecords;
}

// Succeeds without a handler even for a replica that was never created.
Error MockRepositoryStore::DeleteReplica(const Context& ctx, int64_t repository_id, const std::string& storage) const {
  if (DeleteReplicaFunc) return DeleteReplicaFunc(ctx, repository_id, storage);
  return nullptr;
}

// Has its own handler, so one set for DeleteReplica does not see these calls.
Error MockRepositoryStore::DeleteInvalidRepository(const Context& ctx, int64_t repository_id,
                                                   const std::string& storage) const {
  if (DeleteInvalidRepositoryFunc) return DeleteInvalidRepositoryFunc(ctx, repository_id, storage);
  return nullptr;
}

// The fallback is a success with an empty path and an empty set. Callers must cope with having no
// storage to choose from.
Result<ConsistentStorages> MockRepositoryStore::GetConsistentStoragesByRepositoryID(const Context& ctx,
                                                                                    int64_t repository_id) const {
  if (GetConsistentStoragesByRepositoryIDFunc) return GetConsistentStoragesByRepositoryIDFunc(ctx, repository_id);
  return ConsistentStorages{"", datastructure::NewSet<std::string>()};
}

// Looks up by path through a separate handler. A test that sets only the lookup by id still gets
// the empty answer here, so code using both needs both set.
Result<ConsistentStorages> MockRepositoryStore::GetConsistentStorages(const Context& ctx,
                                                                      const std::string& virtual_storage,
                                                                      const std::string& relative_path) const {
  if (GetConsistentStoragesFunc) return GetConsistentStoragesFunc(ctx, virtual_storage, relative_path);
  return ConsistentStorages{"", datastructure::NewSet<std::string>()};
}

// The fallback is true for any path, including one just passed to DeleteRepository.
Result<bool> MockRepositoryStore::RepositoryExists(const Context& ctx, const std::string& virtual_storage,
                                                   const std::string& relative_path) const {
  if (RepositoryExistsFunc) return RepositoryExistsFunc(ctx, virtual_storage, relative_path);
  return true;
}

// The fallback gives 0 on each call, so two different paths get the same id. Code that tells
// repositories apart by id needs a handler.
Result<int64_t> MockRepositoryStore::ReserveRepositoryID(const Context& ctx, const std::string& virtual_storage,
                                                         const std::string& relative_path) const {
  if (ReserveRepositoryIDFunc) return ReserveRepositoryIDFunc(ctx, virtual_storage, relative_path);
  return 0;
}

// Gives the same 0 as the ReserveRepositoryID fallback, so the two agree when neither handler is
// set.
Result<int64_t> MockRepositoryStore::GetRepositoryID(const Context& ctx, const std::string& virtual_storage,
                                                     const std::string& relative_path) const {
  if (GetRepositoryIDFunc) return GetRepositoryIDFunc(ctx, virtual_storage, relative_path);
  return 0;
}

// An error is used here because an empty path in a successful result could be taken for a real
// one.
Result<std::string> MockRepositoryStore::GetReplicaPath(const Context& ctx, int64_t repository_id) const {
  if (GetReplicaPathFunc) return GetReplicaPathFunc(ctx, repository_id);
  return std::unexpected(ErrNoRepositoryRecords);
}

// Without Inner this fails instead of giving an empty list, which would read as a virtual storage
// with no repositories.
Result<std::vector<std::string>> MockRepositoryStore::ListRepositoryPaths(const Context& ctx,
                                                                          const std::string& virtual_storage) const {
  if (Inner) return Inner->ListRepositoryPaths(ctx, virtual_storage);
  return std::unexpected(ErrNoRepositoryRecords);
}

// The fallback stays false even after CreateRepository was called with store_assignments set.
Result<bool> MockRepositoryStore::HasRepositoryAssignments(const Context& ctx,
                                                           const std::string& replica_path) const {
  if (HasRepositoryAssignmentsFunc) return HasRepositoryAssignmentsFunc(ctx, replica_path);
  return false;
}

// Fails even though RepositoryExists answers true by default, so existence does not promise
// readable metadata.
Result<RepositoryMetadata> MockRepositoryStore::GetRepositoryMetadata(const Context& ctx,
                                                                     int64_t repository_id) const {
  if (GetRepositoryMetadataFunc) return GetRepositoryMetadataFunc(ctx, repository_id);
  return std::unexpected(ErrNoRepositoryRecords);
}

// Does not go through GetRepositoryID and GetRepositoryMetadata; a handler on those leaves this
// lookup failing.
Result<RepositoryMetadata> MockRepositoryStore::GetRepositoryMetadataByPath(const Context& ctx,
                                                                           const std::string& virtual_storage,
                                                                           const std::string& relative_path) const {
  if (GetRepositoryMetadataByPathFunc) return GetRepositoryMetadataByPathFunc(ctx, virtual_storage, relative_path);
  return std::unexpected(ErrNoRepositoryRecords);
}

// An empty list is a success: with no records there is nothing to report as partly available.
Result<std::vector<RepositoryMetadata>> MockRepositoryStore::GetPartiallyAvailableRepositories(
    const Context& ctx, const std::string& virtual_storage) const {
  if (GetPartiallyAvailableRepositoriesFunc) return GetPartiallyAvailableRepositoriesFunc(ctx, virtual_storage);
  return std::vector<RepositoryMetadata>{};
}

// Goes to Inner only. The failure without it keeps a caller from taking 0 for a completed marking.
Result<int64_t> MockRepositoryStore::MarkUnverified(const Context& ctx, int64_t repository_id) const {
  if (Inner) return Inner->MarkUnverified(ctx, repository_id);
  return std::unexpected(ErrNoRepositoryRecords);
}

Result<int64_t> MockRepositoryStore::MarkVirtualStorageUnverified(const Context& ctx,
                                                                  const std::string& virtual_storage) const {
  if (Inner) return Inner->MarkVirtualStorageUnverified(ctx, virtual_storage);
  return std::unexpected(ErrNoRepositoryRecords);
}

// Both names are passed on in the order virtual storage, then storage; they share a type, so a
// swap would go unnoticed by the compiler.
Result<int64_t> MockRepositoryStore::MarkStorageUnverified(const Context& ctx, const std::string& virtual_storage,
                                                           const std::string& storage) const {
  if (Inner) return Inner->MarkStorageUnverified(ctx, virtual_storage, storage);
  return std::unexpected(ErrNoRepositoryRecords);
}

}  // namespace ostrel::kestrane::datastore
